// Handing a link to a client that is already running: a second start of the
// program with a link connects to the running client's Unix socket in the
// user's runtime folder, sends the link and ends. The running client takes
// links only from processes of its own user (the socket file is 0600 and the
// peer's credentials are checked) and only texts that are links.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/OwnedSocket.h"
#include "platform/threads.h"

// Longest hand-over in bytes; longer ones are dropped whatever they hold.
inline constexpr size_t kMaxHandOverBytes = 3799;

// A link scheme's text of more than 8 characters: "Zt:" or "Nimb:" at its
// start, without regard to case.
bool AcceptableHandedLink(std::string_view text);

// $XDG_RUNTIME_DIR/torvanep2p.sock; empty when the runtime folder is not set
// or is not a folder of this user closed to others.
std::string HandOverSocketPath();

// The second start's side: true when the running client took the link.
bool HandLinkToRunningClient(const std::string& socket_path, const std::string& link);
// A second start without a link: true when a client running on the data
// folder `data_folder` took the request to bring its window forward.
bool ShowRunningClient(const std::string& socket_path, const std::string& data_folder);

// The running client's side: one thread that accepts hand-overs and gives
// every accepted link to `on_link`, and every request to show the window to
// `on_show` with the data folder it names, which says whether it is the
// client's own (both on that thread; the window posts them on).
class LinkHandOverServer {
 public:
  explicit LinkHandOverServer(std::function<void(const std::string&)> on_link,
                              std::function<bool(const std::string&)> on_show = {})
      : on_link_(std::move(on_link)), on_show_(std::move(on_show)) {}
  LinkHandOverServer(const LinkHandOverServer&) = delete;
  LinkHandOverServer& operator=(const LinkHandOverServer&) = delete;
  ~LinkHandOverServer() { Stop(); }

  // Binds the socket (a stale one of an ended client is replaced, a live
  // one is left alone) and starts the thread. False with the reason.
  bool Start(const std::string& socket_path, std::string* why);
  void Stop();

 private:
  void Run();
  void Serve(OwnedSocket peer);

  std::function<void(const std::string&)> on_link_;
  std::function<bool(const std::string&)> on_show_;
  std::string path_;
  OwnedSocket listener_;
  // Written by Stop to wake the thread out of its poll.
  OwnedSocket wake_read_;
  OwnedSocket wake_write_;
  PlatformThread thread_;
};
