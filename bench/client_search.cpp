// Key-word search at scale: N headless clients, one namespace each on one
// bridge of the test rig. N - 1 of them run in this process and share
// `shares` generated file records each; the asking client is the host
// program torvane_headless in a process of its own, knowing the others from
// its peer file. Once it has logged in with all of them it searches twice:
// for a key word that every node answers in full, and for one that matches
// more records on every node than a node answers (Search_MaxReturn 512).
// For each it reports the time from the search to the first and to the last
// answer merged, the answers merged per second, the datagrams its socket
// dropped for a full receive buffer, and its resident memory. Needs root
// (network namespaces).
//
// Usage: client_search [clients (default 50)] [shares per client (default
//        10000)] [time-out seconds (default 180)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/tool/tool_session.h"
#include "base/JQUpnp.h"
#include "tests/rig/net_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kMaxReturn = 512;
// Two searches: one that every node answers in full ("<prefix>12.dat",
// "<prefix>120.dat" ...: 111 of 10000 records) and one that matches more
// records than a node answers ("<prefix>1.dat" ...: 1111 of 10000).
struct Search {
  const char* keyword;
  const char* number_prefix;
};
constexpr Search kSearches[] = {{"_12", "12"}, {"_1", "1"}};
constexpr int kQuietMs = 3000;

struct UdpCounts {
  long long received = 0;
  long long receive_buffer_errors = 0;
};

// The UDP counters of the asker's namespace.
UdpCounts AskerUdp(rig::NetRig& rig) {
  std::string snmp;
  rig.RunProgramIn(0, {"cat", "/proc/net/snmp"}, &snmp);
  std::istringstream in(snmp);
  std::string header, values;
  UdpCounts counts;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) {
      if (name == "InDatagrams") counts.received = std::atoll(number.c_str());
      if (name == "RcvbufErrors") counts.receive_buffer_errors = std::atoll(number.c_str());
    }
  }
  return counts;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The number after `key` in a line of words.
double Field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string word;
  while (in >> word)
    if (word == key && in >> word) return std::atof(word.c_str());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
  const size_t shares = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 10000;
  const int timeout = argc > 3 ? std::atoi(argv[3]) : 180;
  if (clients < 2 || clients > rig::kMaxHosts) {
    std::fprintf(stderr, "client_search: 2 to %d clients\n", rig::kMaxHosts);
    return 2;
  }
  std::string why;
  if (!rig::NetRig::Available(&why)) {
    std::fprintf(stderr, "client_search: no network namespaces: %s\n", why.c_str());
    return 1;
  }
  JQUpnp::SetDiscoveryAllowed(false);
  rig::RigOptions options;
  options.hosts = clients;
  std::unique_ptr<rig::NetRig> rig = rig::NetRig::Create(options, &why);
  if (!rig) {
    std::fprintf(stderr, "client_search: the rig did not come up: %s\n", why.c_str());
    return 1;
  }
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("client_search_" + std::to_string(getpid()));
  std::filesystem::create_directories(work);

  const Clock::time_point begin = Clock::now();
  std::vector<std::unique_ptr<headless::HeadlessClient>> answerers;
  std::vector<std::string> tool_args = {"--user-folder", (work / "asker").string(), "--program-folder",
                                        TORVANEP2P_SHIPPED_DIR, "--name", "asker", "--max-return",
                                        std::to_string(kMaxReturn)};
  for (int host = 1; host < clients; ++host) {
    const std::string folder = (work / ("client" + std::to_string(host))).string();
    std::filesystem::create_directories(folder);
    auto client = std::make_unique<headless::HeadlessClient>(folder, TORVANEP2P_SHIPPED_DIR);
    headless::ClientOptions o;
    o.user_name = "node" + std::to_string(host);
    o.search_max_return = kMaxReturn;
    bool started = false;
    if (client->Prepare(o)) rig->RunIn(host, [&] { started = client->Start(); });
    if (!started) {
      std::fprintf(stderr, "client_search: client %d did not start\n", host);
      return 1;
    }
    const std::string number = std::to_string(host);
    client->GenerateShares(shares, "n" + number + "_");
    answerers.push_back(std::move(client));
    tool_args.push_back("--peer");
    tool_args.push_back(rig::NetRig::Ipv4Text(host) + " 65108");
  }
  std::printf("answering clients started with %zu shares each in %.1f s\n", shares, Seconds(begin));

  std::filesystem::create_directories(work / "asker");
  headless::ToolSession asker;
  if (!asker.Start(*rig, 0, TORVANE_HEADLESS_PATH, tool_args, work.string(), &why)) {
    std::fprintf(stderr, "client_search: the asking client did not start: %s\n", why.c_str());
    return 1;
  }
  auto last = [](const std::vector<std::string>& lines) { return lines.empty() ? std::string("(none)") : lines.back(); };
  std::string answer = last(asker.Command("start", 60s));
  if (answer != "ok started") {
    std::fprintf(stderr, "client_search: start: %s\n", answer.c_str());
    return 1;
  }
  const Clock::time_point login_begin = Clock::now();
  answer = last(asker.Command("wait-nodes " + std::to_string(clients - 1) + " " + std::to_string(timeout),
                              std::chrono::seconds(timeout + 10)));
  std::printf("asker logged in with %d nodes in %.1f s: %s\n", clients - 1, Seconds(login_begin), answer.c_str());
  const std::string rss_before = last(asker.Command("search-timed no-such-name-anywhere 500", 30s));

  for (const Search& search : kSearches) {
    size_t matching = 0;
    for (size_t n = 0; n < shares; ++n) matching += std::to_string(n).rfind(search.number_prefix, 0) == 0 ? 1 : 0;
    const double expected =
        static_cast<double>(clients - 1) * static_cast<double>(std::min<size_t>(matching, kMaxReturn));
    const UdpCounts before = AskerUdp(*rig);
    answer = last(asker.Command(std::string("search-timed ") + search.keyword + " " + std::to_string(kQuietMs), 120s));
    const UdpCounts after = AskerUdp(*rig);
    const double answers = Field(answer, "answers");
    const double last_ms = Field(answer, "last_ms");
    std::printf("\nsearch for \"%s\" offered to %.0f nodes\n", search.keyword, Field(answer, "sent"));
    std::printf("answers merged: %.0f of %.0f sent (%.1f%%)\n", answers, expected, 100.0 * answers / expected);
    std::printf("first answer after %.1f ms, last answer after %.1f ms\n", Field(answer, "first_ms"), last_ms);
    if (last_ms > 0) std::printf("answers merged per second: %.0f\n", answers / (last_ms / 1000.0));
    std::printf("asker's UDP datagrams received %lld, dropped for a full receive buffer %lld\n",
                after.received - before.received, after.receive_buffer_errors - before.receive_buffer_errors);
    std::printf("asker's resident memory: %.0f KB before the searches, %.0f KB after this one\n",
                Field(rss_before, "rss_kb"), Field(answer, "rss_kb"));
  }
  asker.Quit();
  answerers.clear();
  rig.reset();
  std::filesystem::remove_all(work);
  return 0;
}
