// Round-trip time of small UDP datagrams, for benchmarks whose path ICMP
// cannot take (a UDP relay):
//   udp_rtt echo PORT                 answers every datagram with itself
//   udp_rtt ping ADDRESS PORT COUNT   prints the mean round trip in ms
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: udp_rtt echo PORT | udp_rtt ping ADDRESS PORT COUNT\n");
  return 2;
}

int Echo(uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("udp_rtt echo");
    return 1;
  }
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int Ping(const char* address, uint16_t port, int count) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (s < 0 || inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp_rtt ping");
    return 1;
  }
  double total_ms = 0;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    uint32_t seq = static_cast<uint32_t>(i), back = 0;
    if (send(s, &seq, sizeof seq, 0) != sizeof seq) continue;
    pollfd p{s, POLLIN, 0};
    // A lost datagram or a stale answer is not counted.
    while (poll(&p, 1, 200) == 1 && recv(s, &back, sizeof back, 0) == sizeof back) {
      if (back != seq) continue;
      total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ++answered;
      break;
    }
    usleep(2000);
  }
  if (answered == 0) {
    std::fprintf(stderr, "udp_rtt: no answer\n");
    return 1;
  }
  std::printf("%.3f\n", total_ms / answered);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "echo") == 0) return Echo(static_cast<uint16_t>(std::atoi(argv[2])));
  if (argc == 5 && std::strcmp(argv[1], "ping") == 0)
    return Ping(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  return Usage();
}
