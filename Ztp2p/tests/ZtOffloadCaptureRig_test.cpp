// The UDP offloads change how many datagrams one system call carries and
// nothing on the wire: a transfer through a relay that keeps the head of
// every datagram shows the same datagrams with the offloads on and off, and
// a path that refuses segmented sends still gets every datagram.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Ztp2p/ZtNetThread.h"
#include "Ztp2p/ZtPacket.h"
#include "base/OwnedSocket.h"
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

// The transfer's data and its acknowledgements by stream. Handshakes,
// announcements and "held" answers come from timers and the receiver's
// pace, and messages name blocks in the order the downloader picks them;
// those may differ from run to run whatever the sockets do. Messages also
// take numbers from a half's sequence between two blocks, so a datagram's
// number is counted from the first of its run of consecutive numbers. A
// resend on a time-out (a loaded machine may be late with an answer) is
// counted apart: the datagram's first crossing holds its place.
struct Captured {
  Streams streams;
  size_t repeats = 0;
};

Captured ByStream(const std::vector<rig::CapturedDatagram>& captured) {
  Captured out;
  struct Numbering {
    uint16_t start = 0, last = 0;
    std::set<uint16_t> seen;
  };
  std::map<StreamKey, Numbering> numbering;
  // Data goes from the seed. An acknowledgement carries the number of what
  // it acknowledges, and messages and data share a half's numbers: the
  // acknowledgements of data are those that carry a data number.
  std::set<uint16_t> data_numbers;
  for (const rig::CapturedDatagram& d : captured)
    if (!d.to_target && d.length > kZtAckBytes && d.head[1] == kZtTypeData) data_numbers.insert(LoadLe16(&d.head[4]));
  for (const rig::CapturedDatagram& d : captured) {
    if (d.length < kZtAckBytes) continue;
    const uint8_t type = d.head[1];
    const bool seed_data = !d.to_target && type == kZtTypeData;
    const bool data_ack = d.to_target && type == kZtTypeAck && data_numbers.count(LoadLe16(&d.head[4]));
    if (!seed_data && !data_ack) continue;
    const StreamKey key{d.to_target, LoadLe16(&d.head[6]), d.head[2], type};
    const uint16_t sequence = LoadLe16(&d.head[4]);
    auto [at, first] = numbering.try_emplace(key);
    Numbering& n = at->second;
    if (!n.seen.insert(sequence).second) {
      ++out.repeats;
      continue;
    }
    if (first || sequence != static_cast<uint16_t>(n.last + 1)) n.start = sequence;
    n.last = sequence;
    out.streams[key].push_back({d.length, static_cast<uint16_t>(sequence - n.start)});
  }
  return out;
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
  Captured Transfer(rig::NetRig& r, bool offload, const std::string& run) {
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
    EXPECT_EQ(get.WaitWhileMoving(120s), 0) << "the download did not complete: " << get.Log();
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

  const Captured captured_on = Transfer(*r, true, "on");
  const Captured captured_off = Transfer(*r, false, "off");
  const Streams& on = captured_on.streams;
  const Streams& off = captured_off.streams;
  // A datagram the sending side lost would cross first as a late resend,
  // out of its place, and show below; the resends themselves are only told.
  RecordProperty("resends_on", static_cast<int>(captured_on.repeats));
  RecordProperty("resends_off", static_cast<int>(captured_off.repeats));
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

// A path whose packets are smaller than a segment turns segmented sends
// down; the environment then sends each datagram by itself (the IP layer
// splits them as before) and stays with that.
TEST(ZtOffloadFallbackRig, PathThatRefusesSegmentedSendsGetsEveryDatagramOneByOne) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  std::string why;
  ASSERT_TRUE(r->Ip(0, {"link", "set", "dev", "eth0", "mtu", "1280"}, &why)) << why;
  constexpr int kDatagrams = 40;
  bool probed = false, segmenting_after = true;
  std::vector<std::vector<uint8_t>> got;
  OwnedSocket receiver;
  ASSERT_TRUE(r->RunIn(1, [&] {
    receiver = OwnedSocket(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kGetPort);
    a.sin_addr.s_addr = htonl(rig::NetRig::Ipv4(1));
    if (bind(receiver.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) receiver = OwnedSocket();
    timeval wait{5, 0};
    setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }));
  ASSERT_TRUE(receiver.valid());
  std::vector<std::vector<uint8_t>> sent;
  ASSERT_TRUE(r->RunIn(0, [&] {
    OwnedSocket s(socket(AF_INET, SOCK_DGRAM, 0));
    const ZtOffloadMode mode = ZtProbeUdpOffload(s.get(), true);
    probed = mode.send;
    if (!probed) return;
    ZtSocketNetEnv env(s.get(), nullptr, true);
    env.BeginBatch();
    for (int n = 0; n < kDatagrams; ++n) {
      std::vector<uint8_t> d(kZtMaxDatagramBytes, static_cast<uint8_t>(n));
      env.SendTo(Endpoint::V4(rig::NetRig::Ipv4(1), kGetPort), d);
      sent.push_back(d);
    }
    env.Flush();
    segmenting_after = env.Segmenting();
  }));
  if (!probed) GTEST_SKIP() << "this kernel refuses UDP segmentation offload";
  EXPECT_FALSE(segmenting_after) << "segmented sends stayed on over a path that refuses them";
  std::vector<uint8_t> buffer(kZtGroBufferBytes);
  while (got.size() < sent.size()) {
    const ssize_t n = recv(receiver.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) break;
    got.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  EXPECT_EQ(got, sent) << "the datagrams did not all arrive whole and in order";
}

}  // namespace
