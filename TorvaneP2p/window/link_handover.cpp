#include "TorvaneP2p/window/link_handover.h"
#include "TorvaneP2p/data/data_folder.h"
#include "TorvaneP2p/data/utf8_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kSocketName[] = "torvanep2p.sock";
constexpr int kPeerTimeoutMs = 2000;
constexpr size_t kServerStack = 256 * 1024;
constexpr char kTaken[] = "ok\n";
constexpr char kRefused[] = "refused\n";
// A request to bring the window forward: this, then the data folder.
constexpr char kShowRequest[] = "show-window:";

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

OwnedSocket ConnectTo(const std::string& path) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return {};
  OwnedSocket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return {};
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return s;
}

void SetTimeouts(int fd) {
  timeval t{kPeerTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side; false for more than `limit` bytes or
// an error.
bool ReadToEnd(int fd, size_t limit, std::string* out) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out->append(buffer, static_cast<size_t>(n));
    if (out->size() > limit) return false;
  }
}

}  // namespace

bool AcceptableHandedLink(std::string_view text) {
  if (text.size() <= 8 || text.size() > kMaxHandOverBytes) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  return StartsWithNoCase(text, "Zt:") || StartsWithNoCase(text, "Nimb:");
}

std::string HandOverSocketPath() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || *folder == 0) return {};
  struct stat info {};
  if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {};
  std::string path(folder);
  if (path.back() != '/') path += '/';
  return path + kSocketName;
}

namespace {

// Sends one request and reads the answer: true when it was taken.
bool SendHandOver(const std::string& socket_path, const std::string& text) {
  OwnedSocket s = ConnectTo(socket_path);
  if (!s.valid()) return false;
  SetTimeouts(s.get());
  if (!SendAll(s.get(), text) || shutdown(s.get(), SHUT_WR) != 0) return false;
  std::string answer;
  ReadToEnd(s.get(), 64, &answer);
  return answer == kTaken;
}

}  // namespace

bool HandLinkToRunningClient(const std::string& socket_path, const std::string& link) {
  return SendHandOver(socket_path, link);
}

bool ShowRunningClient(const std::string& socket_path, const std::string& data_folder) {
  // A relative path means nothing in the running client's working folder.
  return SendHandOver(socket_path, kShowRequest + CanonicalFolder(data_folder));
}

bool LinkHandOverServer::Start(const std::string& socket_path, std::string* why) {
  sockaddr_un address;
  if (!MakeAddress(socket_path, &address)) {
    *why = "no runtime folder for the hand-over socket";
    return false;
  }
  if (ConnectTo(socket_path).valid()) {
    *why = "another client already takes hand-overs at " + socket_path;
    return false;
  }
  unlink(socket_path.c_str());  // a stale socket of a client that ended
  OwnedSocket listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The socket is made 0600 from the start: no other user may connect
  // between its bind and a later change of mode.
  const mode_t old_mask = umask(0177);
  const bool bound =
      listener.valid() && bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  umask(old_mask);
  if (!bound || listen(listener.get(), 8) != 0) {
    *why = "cannot listen at " + socket_path + ": " + std::strerror(errno);
    return false;
  }
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    *why = "no wake pipe";
    unlink(socket_path.c_str());
    return false;
  }
  wake_read_.Reset(pipe_ends[0]);
  wake_write_.Reset(pipe_ends[1]);
  listener_ = std::move(listener);
  path_ = socket_path;
  if (!thread_.Start(kServerStack, [this] { Run(); })) {
    *why = "cannot start the hand-over thread";
    Stop();
    return false;
  }
  return true;
}

void LinkHandOverServer::Stop() {
  if (wake_write_.valid()) (void)!write(wake_write_.get(), "x", 1);
  thread_.Join();
  if (listener_.valid()) unlink(path_.c_str());
  listener_.Reset();
  wake_read_.Reset();
  wake_write_.Reset();
}

void LinkHandOverServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    OwnedSocket peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.valid()) Serve(std::move(peer));
  }
}

void LinkHandOverServer::Serve(OwnedSocket peer) {
  SetTimeouts(peer.get());
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const bool same_user = getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                         size == sizeof credentials && credentials.uid == getuid();
  std::string text;
  const bool whole = same_user && ReadToEnd(peer.get(), kMaxHandOverBytes, &text);
  if (whole && text.starts_with(kShowRequest)) {
    const bool shown = on_show_ && on_show_(text.substr(std::char_traits<char>::length(kShowRequest)));
    SendAll(peer.get(), shown ? kTaken : kRefused);
    return;
  }
  if (!whole || !AcceptableHandedLink(text)) {
    SendAll(peer.get(), kRefused);
    return;
  }
  on_link_(text);
  SendAll(peer.get(), kTaken);
}
