#include "tests/rig/lossy_udp_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "tests/rig/net_rig.h"

namespace rig {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxDatagram = 65536;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// More clients than any test uses; beyond it, datagrams are dropped.
constexpr size_t kMaxClients = 1024;
constexpr int kToTarget = 0;
constexpr int kToClient = 1;

struct AtomicCounts {
  std::atomic<uint64_t> received{0}, sent{0}, dropped{0}, duplicated{0}, reordered{0};
  RelayCounts Snapshot() const {
    return {received.load(), sent.load(), dropped.load(), duplicated.load(), reordered.load()};
  }
};

void EnlargeBuffers(int fd) {
  // Root may go past the system's limit; the test's bursts must not be lost
  // in a socket queue, where the relay cannot count them.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof(kSocketBuffer)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof(kSocketBuffer)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  }
}

int OpenBoundSocket(const UdpEndpoint& at, std::string* why) {
  int fd = socket(at.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  EnlargeBuffers(fd);
  sockaddr_storage sa;
  socklen_t len = at.ToSockaddr(&sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    *why = std::string("bind: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::string EndpointKey(const sockaddr_storage& sa, socklen_t len) {
  return std::string(reinterpret_cast<const char*>(&sa), len);
}

}  // namespace

UdpEndpoint UdpEndpoint::V4(uint32_t address, uint16_t port) {
  UdpEndpoint e;
  e.family = AF_INET;
  e.ipv4 = address;
  e.port = port;
  return e;
}

UdpEndpoint UdpEndpoint::V6(const std::array<uint8_t, 16>& address, uint16_t port) {
  UdpEndpoint e;
  e.family = AF_INET6;
  e.ipv6 = address;
  e.port = port;
  return e;
}

UdpEndpoint UdpEndpoint::Parse(const std::string& text, uint16_t port) {
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return V4(ntohl(a4.s_addr), port);
  std::array<uint8_t, 16> a6;
  if (inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return V6(a6, port);
  return UdpEndpoint{};
}

socklen_t UdpEndpoint::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof(*out));
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(out);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ipv6.data(), 16);
    sa->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(out);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(ipv4);
  sa->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

UdpEndpoint UdpEndpoint::FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), &s6->sin6_addr, 16);
    return V6(a, ntohs(s6->sin6_port));
  }
  if (sa.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&sa);
    return V4(ntohl(s4->sin_addr.s_addr), ntohs(s4->sin_port));
  }
  return UdpEndpoint{};
}

bool UdpEndpoint::operator==(const UdpEndpoint& o) const {
  if (family != o.family || port != o.port) return false;
  return family == AF_INET6 ? ipv6 == o.ipv6 : ipv4 == o.ipv4;
}

// Everything the relay thread owns, and the counters the tests read.
struct LossyUdpRelay::State {
  struct Datagram {
    std::vector<uint8_t> bytes;
    int copies = 1;
    Clock::time_point due;
  };
  struct Client {
    sockaddr_storage address{};
    socklen_t address_len = 0;
    int back_fd = -1;
    std::vector<Datagram> held[2];
    Clock::time_point held_since[2];
  };
  struct Queued {
    int direction;
    Client* client;
    Datagram datagram;
  };

  LossProfile profile;
  UdpEndpoint listen, target;
  int front_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  AtomicCounts counts[2];
  std::atomic<uint64_t> pending{0};
  std::atomic<uint64_t> client_count{0};
  bool capture = false;
  // Guards `captured`: the relay thread appends, readers copy.
  mutable std::mutex capture_lock;
  std::vector<CapturedDatagram> captured;

  std::mt19937_64 rng;
  std::uniform_real_distribution<double> unit{0.0, 1.0};
  std::vector<std::unique_ptr<Client>> clients;
  std::map<std::string, Client*> by_address;
  std::map<std::pair<Clock::time_point, uint64_t>, Queued> queue;
  uint64_t next_seq = 0;

  ~State() { CloseAll(); }
  void CloseAll() {
    for (auto& c : clients) {
      if (c->back_fd >= 0) close(c->back_fd);
      c->back_fd = -1;
    }
    for (int* fd : {&front_fd, &wake_fd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  void Run();
  void Capture(int direction, const uint8_t* data, size_t len);
  void Handle(int direction, Client* client, const uint8_t* data, size_t len);
  void Enqueue(int direction, Client* client, Datagram datagram);
  void ReleaseHeld(int direction, Client* client, bool overtaken);
  void SendDue(Clock::time_point now);
  Client* ClientFor(const sockaddr_storage& from, socklen_t len);
  void ReadFront();
  void ReadBack(Client* client);
  int PollTimeoutMs(Clock::time_point now) const;
};

LossyUdpRelay::State::Client* LossyUdpRelay::State::ClientFor(const sockaddr_storage& from, socklen_t len) {
  std::string key = EndpointKey(from, len);
  auto it = by_address.find(key);
  if (it != by_address.end()) return it->second;
  if (clients.size() >= kMaxClients) return nullptr;
  UdpEndpoint back_at = listen;
  back_at.port = 0;
  std::string why;
  int fd = OpenBoundSocket(back_at, &why);
  if (fd < 0) return nullptr;
  sockaddr_storage to;
  socklen_t to_len = target.ToSockaddr(&to);
  // Connected: only the target's answers are taken on this socket.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
    close(fd);
    return nullptr;
  }
  auto client = std::make_unique<Client>();
  client->address = from;
  client->address_len = len;
  client->back_fd = fd;
  Client* raw = client.get();
  clients.push_back(std::move(client));
  by_address[key] = raw;
  client_count.store(clients.size());
  return raw;
}

void LossyUdpRelay::State::Capture(int direction, const uint8_t* data, size_t len) {
  CapturedDatagram d;
  d.to_target = direction == kToTarget;
  d.length = len;
  std::memcpy(d.head.data(), data, std::min(len, d.head.size()));
  std::lock_guard<std::mutex> g(capture_lock);
  captured.push_back(d);
}

void LossyUdpRelay::State::Handle(int direction, Client* client, const uint8_t* data, size_t len) {
  AtomicCounts& c = counts[direction];
  if (capture) Capture(direction, data, len);
  // Pending first, so that a reader never sees the datagram counted in and
  // nothing pending while it is still on its way.
  pending.fetch_add(1);
  c.received.fetch_add(1);
  // A fixed number of draws per datagram keeps a seed's run repeatable.
  bool drop = unit(rng) < profile.drop;
  bool duplicate = unit(rng) < profile.duplicate;
  bool reorder = unit(rng) < profile.reorder;
  double jitter = unit(rng) * profile.jitter_ms;
  if (drop || client == nullptr) {
    c.dropped.fetch_add(1);
    pending.fetch_sub(1);
    return;
  }
  auto now = Clock::now();
  Datagram d;
  d.bytes.assign(data, data + len);
  d.copies = duplicate ? 2 : 1;
  d.due = now + std::chrono::milliseconds(profile.delay_ms) +
          std::chrono::microseconds(static_cast<int64_t>(jitter * 1000));
  if (duplicate) c.duplicated.fetch_add(1);
  auto& held = client->held[direction];
  if (reorder) {
    if (held.empty()) client->held_since[direction] = now;
    held.push_back(std::move(d));
    return;
  }
  Clock::time_point due = d.due;
  Enqueue(direction, client, std::move(d));
  // Whatever was held goes right behind this one.
  for (auto& h : held) h.due = std::max(h.due, due);
  ReleaseHeld(direction, client, true);
}

void LossyUdpRelay::State::Enqueue(int direction, Client* client, Datagram datagram) {
  auto key = std::make_pair(datagram.due, next_seq++);
  queue.emplace(key, Queued{direction, client, std::move(datagram)});
}

void LossyUdpRelay::State::ReleaseHeld(int direction, Client* client, bool overtaken) {
  auto& held = client->held[direction];
  for (auto& h : held) {
    if (overtaken) counts[direction].reordered.fetch_add(1);
    Enqueue(direction, client, std::move(h));
  }
  held.clear();
}

void LossyUdpRelay::State::SendDue(Clock::time_point now) {
  uint32_t hold = profile.reorder_hold_ms;
  for (auto& client : clients) {
    for (int dir : {kToTarget, kToClient}) {
      if (!client->held[dir].empty() && now >= client->held_since[dir] + std::chrono::milliseconds(hold)) {
        for (auto& h : client->held[dir]) h.due = std::max(h.due, now);
        ReleaseHeld(dir, client.get(), false);
      }
    }
  }
  while (!queue.empty() && queue.begin()->first.first <= now) {
    Queued q = std::move(queue.begin()->second);
    queue.erase(queue.begin());
    const auto& bytes = q.datagram.bytes;
    for (int i = 0; i < q.datagram.copies; ++i) {
      ssize_t n = q.direction == kToTarget
                      ? send(q.client->back_fd, bytes.data(), bytes.size(), 0)
                      : sendto(front_fd, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&q.client->address), q.client->address_len);
      if (n >= 0) counts[q.direction].sent.fetch_add(1);
    }
    pending.fetch_sub(1);
  }
}

int LossyUdpRelay::State::PollTimeoutMs(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (!queue.empty()) next = queue.begin()->first.first;
  for (const auto& client : clients) {
    for (int dir : {kToTarget, kToClient}) {
      if (!client->held[dir].empty()) {
        next = std::min(next, client->held_since[dir] + std::chrono::milliseconds(profile.reorder_hold_ms));
      }
    }
  }
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 1000));
}

void LossyUdpRelay::State::ReadFront() {
  static thread_local std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(front_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    Handle(kToTarget, ClientFor(from, len), buf.data(), static_cast<size_t>(n));
  }
}

void LossyUdpRelay::State::ReadBack(Client* client) {
  static thread_local std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    ssize_t n = recv(client->back_fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      // A refused earlier send surfaces here once; other errors end the read.
      if (errno == ECONNREFUSED) continue;
      return;
    }
    Handle(kToClient, client, buf.data(), static_cast<size_t>(n));
  }
}

void LossyUdpRelay::State::Run() {
  std::vector<pollfd> fds;
  while (!stop.load()) {
    auto now = Clock::now();
    SendDue(now);
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({front_fd, POLLIN, 0});
    for (auto& c : clients) fds.push_back({c->back_fd, POLLIN, 0});
    size_t client_fds = clients.size();
    if (poll(fds.data(), fds.size(), PollTimeoutMs(now)) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) ReadFront();
    for (size_t i = 0; i < client_fds; ++i) {
      if (fds[2 + i].revents != 0) ReadBack(clients[i].get());
    }
  }
}

LossyUdpRelay::LossyUdpRelay() = default;

LossyUdpRelay::~LossyUdpRelay() { Stop(); }

bool LossyUdpRelay::Start(const std::string& ns, const UdpEndpoint& listen, const UdpEndpoint& target,
                          const LossProfile& profile, std::string* why) {
  Stop();
  state_.reset();
  auto fail = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    state_.reset();
    return false;
  };
  if (listen.family == 0 || listen.family != target.family) return fail("listen and target must be of one family");
  state_ = std::make_unique<State>();
  State* s = state_.get();
  s->profile = profile;
  s->capture = capture_;
  s->listen = listen;
  s->target = target;
  s->rng.seed(profile.seed);
  s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));

  std::promise<std::string> started;
  auto result = started.get_future();
  thread_ = std::thread([s, ns, started = std::move(started)]() mutable {
    std::string reason;
    if (!ns.empty() && !EnterNetNamespace(ns, &reason)) {
      started.set_value("cannot enter " + ns + ": " + reason);
      return;
    }
    s->front_fd = OpenBoundSocket(s->listen, &reason);
    if (s->front_fd < 0) {
      started.set_value("relay front socket: " + reason);
      return;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    getsockname(s->front_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    s->listen = UdpEndpoint::FromSockaddr(bound);
    started.set_value("");
    s->Run();
  });
  std::string reason = result.get();
  if (!reason.empty()) {
    thread_.join();
    return fail(reason);
  }
  listen_ = s->listen;
  return true;
}

void LossyUdpRelay::Stop() {
  if (thread_.joinable()) {
    state_->stop.store(true);
    uint64_t one = 1;
    (void)!write(state_->wake_fd, &one, sizeof(one));
    thread_.join();
  }
  // The counters stay readable until the next start.
  if (state_) state_->CloseAll();
}

RelayCounts LossyUdpRelay::ToTarget() const { return state_ ? state_->counts[kToTarget].Snapshot() : RelayCounts{}; }

RelayCounts LossyUdpRelay::ToClients() const {
  return state_ ? state_->counts[kToClient].Snapshot() : RelayCounts{};
}

uint64_t LossyUdpRelay::Pending() const { return state_ ? state_->pending.load() : 0; }

std::vector<CapturedDatagram> LossyUdpRelay::Captured() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> g(state_->capture_lock);
  return state_->captured;
}

uint64_t LossyUdpRelay::Clients() const { return state_ ? state_->client_count.load() : 0; }

}  // namespace rig
