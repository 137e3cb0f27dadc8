// The test rig's UDP relay as a program, for benchmarks that want a link
// with added delay between two namespaces: it listens on one address and
// forwards to a target, both ways, until SIGINT or SIGTERM.
//   udp_relay LISTEN_ADDRESS TARGET_ADDRESS TARGET_PORT [--delay MS] [--drop SHARE]
// Prints "LISTEN <port>" once it runs and the counts of both directions at
// the end.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/rig/lossy_udp_relay.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr, "usage: udp_relay LISTEN_ADDRESS TARGET_ADDRESS TARGET_PORT [--delay MS] [--drop SHARE]\n");
  return 2;
}

void PrintCounts(const char* name, const rig::RelayCounts& c) {
  std::printf("%s received %llu sent %llu dropped %llu\n", name, static_cast<unsigned long long>(c.received),
              static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.dropped));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  char* end = nullptr;
  const long port = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return Usage();
  const rig::UdpEndpoint listen = rig::UdpEndpoint::Parse(argv[1], 0);
  const rig::UdpEndpoint target = rig::UdpEndpoint::Parse(argv[2], static_cast<uint16_t>(port));
  if (listen.family == 0 || target.family != listen.family) return Usage();
  rig::LossProfile profile;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--delay") == 0) {
      profile.delay_ms = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--drop") == 0) {
      profile.drop = std::strtod(argv[i + 1], nullptr);
    } else {
      return Usage();
    }
  }
  if ((argc - 4) % 2 != 0) return Usage();

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  rig::LossyUdpRelay relay;
  std::string why;
  if (!relay.Start("", listen, target, profile, &why)) {
    std::fprintf(stderr, "udp_relay: %s\n", why.c_str());
    return 1;
  }
  std::printf("LISTEN %u\n", relay.listen_endpoint().port);
  std::fflush(stdout);
  while (!g_stop) pause();
  relay.Stop();
  PrintCounts("to-target", relay.ToTarget());
  PrintCounts("to-clients", relay.ToClients());
  return 0;
}
