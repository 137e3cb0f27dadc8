// One whole client without a window, for tests and benchmarks: its own data
// folder under a user folder of its own, settings written for a test
// network, and the window's part played by whoever holds the object (the
// thread that calls Pump and the commands). The host program
// torvane_headless wraps one; the rig tests and the benchmark run several in
// one process, each started inside a namespace of its own.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "TorvaneP2p/auth/KX_TorvaneAuth.h"
#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"

namespace headless {

struct ClientOptions {
  std::string user_name = "guest";
  std::array<uint8_t, 3> hobby{};
  uint32_t net_type = 0;
  // Nodes the core connects to at start: "address port", of the family
  // of net_protocol.
  std::vector<std::string> peers;
  // The address family (NetProtocol, 4 or 6) and the network kind
  // (AcceptPeerType: 0 public, 1 local); kFirstRunChoice keeps what the
  // first run of the data folder chose for the machine.
  static constexpr int32_t kFirstRunChoice = -1;
  int32_t net_protocol = 4;
  int32_t accept_peer_type = 1;
  int32_t search_max_return = 512;
  int32_t max_port_channels = 128;
  int32_t max_pasv_channels = 128;
  int32_t max_packets = 8000;
  // Probe the /24 of the local address.
  bool probe_local_network = false;
  // Probe the local network as the settings file says (as a first run has
  // it); probe_local_network is then not looked at.
  bool shipped_probe_settings = false;
  // Download slots (0: the settings' default).
  int32_t download_slots = 0;
  // Private mode: the authentication server and the account.
  bool private_mode = false;
  std::string auth_host;
  uint16_t auth_port = 0;
  std::string auth_user;
  std::string auth_password;
  // Seconds between traffic reports in place of the server's (0: the
  // server's).
  int32_t auth_report_interval = 0;
  // Private mode, logged in with the network keys of this key file instead
  // of an authentication server (empty: open network).
  std::string private_key_file;
};

// The private-mode login of a test network without an authentication
// server: the values a login gives, derived from the network's key file as
// the server derives them.
class KeyFileLogin : public ClientAuthentication {
 public:
  explicit KeyFileLogin(std::string key_file) : key_file_(std::move(key_file)) {}
  Result Login(TorvaneClientState& state, PrivateLoginOutcome* outcome, std::string* message) override;
  void Stop() override { logged_in_ = false; }
  // Logged in from a successful Login until Stop; there is no server, so
  // traffic is taken and not booked anywhere.
  uint16_t GetState() const override { return logged_in_ ? AuthClientProtocol::kLoggedIn : 0; }
  bool AddTraffic(int64_t, int64_t) override { return logged_in_; }
  bool ThreadRunning() const override { return logged_in_; }
  bool LoggedIn() const override { return logged_in_; }
  uint64_t NetworkKey() const override { return network_key_; }
  bool HasAttributes() const override { return false; }
  int64_t AttributeValue() const override { return 0; }
  int64_t UserValue() const override;

 private:
  std::string key_file_;
  // Set by the window thread at start and stop, read by the scheduler.
  std::atomic<bool> logged_in_{false};
  std::atomic<uint64_t> network_key_{0};
};

// Window messages posted by the client's threads, taken by Pump.
class HeadlessSink : public ClientWindowSink {
 public:
  void PostWindowMessage(uint32_t message, WPARAM, LPARAM) override;
  void ShowMessage(const std::string& text) override;
  bool AskOkCancel(const std::string&) override { return true; }
  void SetClipboardText(const std::string&) override {}
  void PostQuit(uint32_t) override {}
  // Takes every message posted so far.
  std::deque<uint32_t> Take();
  // Waits up to `ms` for a message.
  void WaitFor(uint32_t ms);

 private:
  // Guards posted_; taken by every thread that posts and by the pump.
  std::mutex mutex_;
  std::condition_variable posted_signal_;
  std::deque<uint32_t> posted_;
};

class HeadlessClient {
 public:
  // `user_folder` holds the client's data folder; `program_folder` (with its
  // final separator) the shipped files.
  HeadlessClient(std::string user_folder, std::string program_folder);
  ~HeadlessClient();

  // Makes the data folder and writes its settings and peer file.
  bool Prepare(const ClientOptions& options);
  // Hashes a file (writing its ".zt" beside it) and adds it to the share
  // list file; the share's Zt link, empty on failure.
  std::string ShareFile(const std::string& path);
  // Shares a file as a Jfile (its link built by the share processing of a
  // pending Jfile record) and saves the share list; the Jfile link, empty
  // on failure.
  std::string ShareJfile(const std::string& path);
  // Share records that exist only in memory (for load tests): `count` files
  // named "<prefix><n>.dat" with made-up links. Needs the client started.
  void GenerateShares(size_t count, const std::string& prefix);

  bool Start() { return state_.StartCore(); }
  void Stop() { state_.StopCore(); }
  bool Started() const { return state_.started != 0; }

  // The window's turn: handles the posted messages and, once a second, the
  // timer's scheduling pass; the log lines added since the last call.
  std::vector<std::string> Pump();
  // The logged-in nodes' user names (a fresh snapshot).
  std::vector<std::string> NodeNames();
  // The index in the node snapshot of the node with that name, -1 when none.
  int NodeIndex(const std::string& name);
  // Adds a waiting download task for a Zt link into the download folder;
  // false for a link that is refused or is a task already. A task that was
  // added but could not be saved is true with `why` saying so.
  bool QueueDownload(const std::string& link, std::string* why);
  // Makes `path` (hashed and shared) the auto-share file for `seconds` (0:
  // without end) and starts serving it when the client runs.
  std::string ChooseAutoShare(const std::string& path, int64_t seconds);

  // Moves the transfer part's clock (the scheduler's retry times, the
  // download threads' waits) ahead by `seconds`.
  void AdvanceClock(int64_t seconds) { clock_shift_ += seconds; }

  TorvaneClientState& state() { return state_; }
  TorvaneTransfers& transfers() { return transfers_; }
  KX_TorvaneAuth& auth() { return auth_; }

 private:
  std::string user_folder_;
  HeadlessSink sink_;
  // Read by the transfer threads, moved by the holder.
  std::atomic<int64_t> clock_shift_{0};
  // Outlives the state, which stops its slots when it ends.
  TorvaneTransfers transfers_;
  // Outlives the state, which may log out at its end.
  std::unique_ptr<KeyFileLogin> key_login_;
  KX_TorvaneAuth auth_;
  TorvaneClientState state_;
  uint64_t last_timer_ms_ = 0;
  uint32_t timer_seconds_ = 0;
  size_t log_seen_ = 0;
  uint64_t log_generation_ = 0;
};

// Resident memory of this process in KB, 0 when unknown.
uint64_t ResidentKb();

}  // namespace headless
