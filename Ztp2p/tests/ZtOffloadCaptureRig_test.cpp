// The UDP offloads change how many datagrams one system call carries and
// nothing on the wire: a transfer through a relay that keeps the head of
// every datagram shows the same datagrams with the offloads on and off.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Ztp2p/ZtPacket.h"
#include "base/byte_order.h"
#include "test_support.h"
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/rig_gtest.h"
#include "zt_host.h"
#include "zt_rig_hosts.h"

namespace {

using namespace ztp2p;
using namespace std::chrono_literals;
using namespace zt_rig;

constexpr uint16_t kSeedPort = 47700;
constexpr uint16_t kGetPort = 47800;
constexpr const char* kName = "capture.bin";

// One direction of one half of one channel, and one kind of datagram: the
// order within it is the protocol's own, whatever the timing of the others.
using StreamKey = std::tuple<bool, uint16_t, uint8_t, uint8_t>;  // to the seed, channel, half, type
struct Seen {
  size_t length;
  uint16_t sequence;
  bool operator==(const Seen& o) const { return length == o.length && sequence == o.sequence; }
};
using Streams = std::map<StreamKey, std::vector<Seen>>;

// The transfer's data and acknowledgements by stream. Handshakes,
// announcements and "held" answers come from timers and the receiver's
// pace, and messages name blocks in the order the downloader picks them;
// those may differ from run to run whatever the sockets do. Messages also
// take numbers from a half's sequence between two blocks, so a datagram's
// number is counted from the first of its run of consecutive numbers.
Streams ByStream(const std::vector<rig::CapturedDatagram>& captured) {
  Streams streams;
  std::map<StreamKey, std::pair<uint16_t, uint16_t>> run_start_and_last;
  for (const rig::CapturedDatagram& d : captured) {
    if (d.length < kZtAckBytes) continue;
    const uint8_t type = d.head[1];
    if (type != kZtTypeData && type != kZtTypeAck) continue;
    const StreamKey key{d.to_target, LoadLe16(&d.head[6]), d.head[2], type};
    const uint16_t sequence = LoadLe16(&d.head[4]);
    auto [at, first] = run_start_and_last.try_emplace(key, sequence, sequence);
    auto& [start, last] = at->second;
    if (!first && sequence != static_cast<uint16_t>(last + 1)) start = sequence;
    last = sequence;
    streams[key].push_back({d.length, static_cast<uint16_t>(sequence - start)});
  }
  return streams;
}

std::string Describe(const StreamKey& k) {
  std::ostringstream o;
  o << (std::get<0>(k) ? "to the seed" : "to the downloader") << ", channel " << std::get<1>(k) << ", half "
    << int(std::get<2>(k)) << ", type " << int(std::get<3>(k));
  return o.str();
}

class ZtOffloadCaptureRig : public ::testing::Test {
 protected:
  // One download through a relay that passes everything in order; the
  // datagrams that crossed it, by stream.
  Streams Transfer(rig::NetRig& r, bool offload, const std::string& run) {
    std::vector<std::string> extra;
    if (!offload) extra.push_back("--no-offload");
    SeedRun seed(r, 0, data_, source_, kName);
    EXPECT_TRUE(seed.Start(link_, kSeedPort, extra)) << seed.run.Log();
    rig::LossyUdpRelay relay;
    relay.CaptureHeads(true);
    std::string why;
    EXPECT_TRUE(relay.Start(r.HostNs(2), rig::UdpEndpoint::V4(rig::NetRig::Ipv4(2), 0),
                            rig::UdpEndpoint::V4(rig::NetRig::Ipv4(0), static_cast<uint16_t>(seed.boundPort)),
                            rig::LossProfile{}, &why))
        << why;
    const std::string folder = data_.Folder(run);
    ToolRun get(r, 1, folder + "log");
    std::vector<std::string> args{"get", folder, link_, EndpointText(2, relay.listen_endpoint().port),
                                  "--port", std::to_string(kGetPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(get.Start(args));
    EXPECT_EQ(get.Wait(120s), 0) << "the download did not complete: " << get.Log();
    EXPECT_EQ(Compare(source_, folder + kName), "") << "the downloaded file is not the seed's";
    seed.StopAndSent();
    relay.Stop();
    return ByStream(relay.Captured());
  }

  DataDir data_{"/tmp"};
  std::string source_, link_;
};

TEST_F(ZtOffloadCaptureRig, TransferPutsTheSameDatagramsOnTheWireWithOffloadsOnAndOff) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  ASSERT_TRUE(data_.Ok());
  // Whole blocks only, so that every block is the same run of datagram
  // sizes (full ones and a shorter last one) in whatever order the
  // downloader fetches them.
  source_ = data_.Folder("source") + kName;
  ASSERT_TRUE(MakeFile(source_, 6 * kMiB, 41));
  link_ = zt_host::MakeSeedFiles(source_);
  ASSERT_FALSE(link_.empty());

  const Streams on = Transfer(*r, true, "on");
  const Streams off = Transfer(*r, false, "off");
  ASSERT_FALSE(on.empty()) << "nothing crossed the relay";
  size_t data = 0;
  for (const auto& [key, seen] : on)
    if (std::get<3>(key) == kZtTypeData) data += seen.size();
  EXPECT_GT(data, (6 * kMiB) / kZtMaxPayloadBytes) << "the data did not cross the relay";
  for (const auto& [key, seen] : on) {
    auto other = off.find(key);
    ASSERT_NE(other, off.end()) << Describe(key) << ": only with the offloads on";
    ASSERT_EQ(seen.size(), other->second.size()) << Describe(key) << ": a different number of datagrams";
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], other->second[i]) << Describe(key) << ", datagram " << i << ": on " << seen[i].length
                                           << " bytes #" << seen[i].sequence << ", off " << other->second[i].length
                                           << " bytes #" << other->second[i].sequence;
    }
  }
  for (const auto& [key, seen] : off) EXPECT_TRUE(on.count(key)) << Describe(key) << ": only with the offloads off";
}

}  // namespace
