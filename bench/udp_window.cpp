// The transfer's datagram exchange alone, for the transfer benchmark: a
// window of full-size datagrams goes out as one segmented send, the other
// end answers each with a short acknowledgement (as one segmented send of
// its own), and the next window goes when every acknowledgement is back.
// No file, no checks, no threads: what the kernel and the machine charge
// for the pattern itself. Each end waits for its next datagram as the
// transfer's net thread does ("poll": a short run of polls while the waits
// are short and wake-ups slow, then a sleep) or sleeps at once ("sleep":
// every wait costs a wake-up).
//   udp_window ack PORT [poll|sleep]
//       answers until the sender's end mark, then prints
//       "ACKER CPU <seconds> bytes <received>" and exits
//   udp_window send ADDRESS PORT MIB [WINDOW] [poll|sleep]
//       sends MIB MiB in windows of WINDOW datagrams (12) and prints
//       "SENDER MiB/s <rate> CPU <seconds> windows <n>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Ztp2p/ZtWaitSpin.h"

namespace {

constexpr size_t kDatagramBytes = 1412;
constexpr size_t kAckBytes = 8;
constexpr size_t kReceiveBytes = 65536;
constexpr uint8_t kEndMark = 0xEE;

int Usage() {
  std::fprintf(stderr,
               "usage: udp_window ack PORT [poll|sleep] | udp_window send ADDRESS PORT MIB [WINDOW] [poll|sleep]\n");
  return 2;
}

// How an end waits. With `polls`, as the transfer's net thread: polls for as
// long as its limit says, and measures each wake-up from the arrival time of
// the datagram that ended a sleep.
struct Waiter {
  bool polls = true;
  ztp2p::ZtWaitSpin spin;
};

// Waits up to `timeout_ms` for the socket to turn readable.
bool WaitReadable(int s, Waiter& w, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  if (w.polls && w.spin.LimitNs() > 0) {
    const uint64_t until = ztp2p::ZtMonotonicNs() + w.spin.LimitNs();
    do {
      if (poll(&p, 1, 0) == 1) return true;
      sched_yield();
    } while (ztp2p::ZtMonotonicNs() < until);
  }
  const uint64_t from = ztp2p::ZtRealtimeNs();
  const bool readable = poll(&p, 1, timeout_ms) == 1;
  w.spin.SleepEnded(from, ztp2p::ZtRealtimeNs(), readable);
  return readable;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Socket() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  if (s >= 0 && setsockopt(s, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) std::perror("udp_window: UDP_GRO");
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int buffer = 4 << 20;
  if (s >= 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  return s;
}

// One receive, coalesced or not: its bytes, its datagram count, whether it
// was the end mark and when it came (real time, 0 when not told).
struct Received {
  ssize_t bytes = -1;
  size_t datagrams = 0;
  bool end = false;
  uint64_t came = 0;
};

Received ReceiveOne(int s, uint8_t* buffer, sockaddr_in* from) {
  iovec v{buffer, kReceiveBytes};
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  } control{};
  msghdr m{};
  m.msg_name = from;
  m.msg_namelen = from ? sizeof *from : 0;
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  m.msg_control = control.bytes;
  m.msg_controllen = sizeof control.bytes;
  Received r;
  r.bytes = recvmsg(s, &m, 0);
  if (r.bytes <= 0) return r;
  int segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
  r.came = ztp2p::ZtArrivalNs(m);
  const size_t size = static_cast<size_t>(r.bytes);
  r.datagrams = segment > 0 ? (size + static_cast<size_t>(segment) - 1) / static_cast<size_t>(segment) : 1;
  r.end = size == 1 && buffer[0] == kEndMark;
  return r;
}

// `count` datagrams of `size` bytes from `bytes` as one segmented send.
bool SendRun(int s, const uint8_t* bytes, size_t size, size_t count, const sockaddr_in* to) {
  iovec v{const_cast<uint8_t*>(bytes), size * count};
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  } control{};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(to);
  m.msg_namelen = to ? sizeof *to : 0;
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  if (count > 1) {
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(size);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  }
  return sendmsg(s, &m, 0) == static_cast<ssize_t>(size * count);
}

int Ack(uint16_t port, Waiter& waiter) {
  const int s = Socket();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("udp_window ack");
    return 1;
  }
  std::printf("LISTEN %u\n", port);
  std::fflush(stdout);
  std::vector<uint8_t> buffer(kReceiveBytes), acks(kReceiveBytes / kDatagramBytes * kAckBytes + kAckBytes);
  long long received = 0;
  for (;;) {
    sockaddr_in from{};
    if (!WaitReadable(s, waiter, 1000)) continue;
    const Received r = ReceiveOne(s, buffer.data(), &from);
    waiter.spin.ArrivalAfterSleep(r.came);
    if (r.bytes <= 0) continue;
    if (r.end) break;
    received += r.bytes;
    SendRun(s, acks.data(), kAckBytes, r.datagrams, &from);
  }
  std::printf("ACKER CPU %.3f bytes %lld\n", CpuSeconds(), received);
  return 0;
}

int Send(const char* address, uint16_t port, long long mib, size_t window, Waiter& waiter) {
  const int s = Socket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (s < 0 || inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp_window send");
    return 1;
  }
  std::vector<uint8_t> data(kDatagramBytes * window, 0x5A), buffer(kReceiveBytes);
  const long long total = mib * 1048576;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_before = CpuSeconds();
  long long sent = 0, windows = 0;
  while (sent < total) {
    if (!SendRun(s, data.data(), kDatagramBytes, window, nullptr)) {
      std::perror("udp_window send");
      return 1;
    }
    ++windows;
    size_t acked = 0;
    // A window whose acknowledgements are lost is sent again after 200 ms.
    while (acked < window && WaitReadable(s, waiter, 200)) {
      const Received r = ReceiveOne(s, buffer.data(), nullptr);
      waiter.spin.ArrivalAfterSleep(r.came);
      acked += r.datagrams;
    }
    if (acked >= window) sent += static_cast<long long>(kDatagramBytes * window);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  const uint8_t end = kEndMark;
  for (int i = 0; i < 3; ++i) send(s, &end, 1, 0);
  std::printf("SENDER MiB/s %.1f CPU %.3f windows %lld\n", static_cast<double>(sent) / 1048576 / seconds, cpu, windows);
  return 0;
}

}  // namespace

// "poll" (the default) or "sleep"; anything else is refused.
bool ParseWait(int argc, char** argv, int at, bool* polls) {
  *polls = true;
  if (argc <= at) return true;
  if (std::strcmp(argv[at], "poll") == 0) return true;
  *polls = false;
  return std::strcmp(argv[at], "sleep") == 0;
}

int main(int argc, char** argv) {
  Waiter waiter;
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "ack") == 0) {
    if (!ParseWait(argc, argv, 3, &waiter.polls)) return Usage();
    return Ack(static_cast<uint16_t>(std::atoi(argv[2])), waiter);
  }
  if (argc >= 5 && argc <= 7 && std::strcmp(argv[1], "send") == 0) {
    const long window = argc >= 6 ? std::atol(argv[5]) : 12;
    if (window < 1 || window > 40 || !ParseWait(argc, argv, 6, &waiter.polls)) return Usage();
    return Send(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoll(argv[4]), static_cast<size_t>(window),
                waiter);
  }
  return Usage();
}
