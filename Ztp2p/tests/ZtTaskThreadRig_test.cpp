// Whole files moved between transfer cores with their own task threads, in
// the hosts of the test rig: seeds and downloaders run as processes of the
// host tool (so that a downloader can be killed and restarted), or in this
// process where the test watches a core's blocks as they arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "Ztp2p/KX_ZtCore2.h"
#include "Ztp2p/ZtHandshake.h"
#include "Ztp2p/ZtPacket.h"
#include "transfer_formats/zt_link.h"
#include "Ztp2p/zt_task_files.h"
#include "base/byte_order.h"
#include "test_support.h"
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/progress_deadline.h"
#include "tests/rig/rig_gtest.h"
#include "tests/rig/spoofing_socket.h"
#include "zt_host.h"
#include "zt_rig_hosts.h"

namespace {

using namespace ztp2p;
using namespace std::chrono_literals;
using namespace zt_rig;

constexpr uint16_t kSeedPort = 47300;
constexpr uint16_t kGetPort = 47400;

// The big-file test moves this many MiB; TORVANE_ZT_BIG_MIB overrides it
// (the benchmark and a run by hand use 1024).
int64_t BigFileBytes() {
  const char* v = std::getenv("TORVANE_ZT_BIG_MIB");
  const long mib = v ? std::strtol(v, nullptr, 10) : 0;
  return (mib > 0 ? mib : 1024) * kMiB;
}

// Test data lives on tmpfs when it has room for three copies of the big
// file (source, seed, download), else in /tmp.
std::string DataRoot() {
  struct statvfs fs {};
  if (access("/dev/shm", W_OK) == 0 && statvfs("/dev/shm", &fs) == 0 &&
      static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) > 4 * BigFileBytes())
    return "/dev/shm";
  return "/tmp";
}

class ZtTransferRig : public ::testing::Test {
 protected:
  void MakeSource(int64_t size) {
    ASSERT_TRUE(data_.Ok());
    source_ = data_.Folder("source") + kName;
    ASSERT_TRUE(MakeFile(source_, size, 77)) << "could not write the test file";
    link_ = zt_host::MakeSeedFiles(source_);
    ASSERT_FALSE(link_.empty()) << "no link for the test file";
  }
  // Checks the downloaded file in `folder`: bit-exact under its final name,
  // no data or progress file left.
  void ExpectComplete(const std::string& folder) {
    const std::string path = folder + kName;
    EXPECT_EQ(Compare(source_, path), "") << "the downloaded file is not the seed's";
    EXPECT_FALSE(Exists(path + ".zt$")) << "the data file kept its temporary name";
    EXPECT_FALSE(Exists(path + ".zc$")) << "the progress file was not deleted";
  }

  static constexpr const char* kName = "movie.bin";
  DataDir data_{DataRoot()};
  std::string source_, link_;
};

TEST_F(ZtTransferRig, BigFileMovesFromSeedToDownloaderBitExact) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(BigFileBytes());
  SeedRun seed(*r, 0, data_, source_, kName);
  ASSERT_TRUE(seed.Start(link_, kSeedPort)) << seed.run.Log();
  const std::string folder = data_.Folder("get");
  ToolRun get(*r, 1, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, link_, EndpointText(0, seed.boundPort), "--port", std::to_string(kGetPort)}));
  EXPECT_EQ(get.WaitWhileMoving(600s), 0) << "the download did not complete: " << get.Log();
  ExpectComplete(folder);
  EXPECT_GT(seed.StopAndSent(), BigFileBytes() - 1) << "the seed did not send the file";
}


TEST_F(ZtTransferRig, DownloaderWithoutHashFileFetchesTheListFromTheSeed) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(16 * kMiB + 12345);
  SeedRun seed(*r, 0, data_, source_, kName);
  ASSERT_TRUE(seed.Start(link_, kSeedPort)) << seed.run.Log();
  const std::string folder = data_.Folder("get");
  ASSERT_FALSE(Exists(folder + kName + ".zt"));
  ToolRun get(*r, 1, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, link_, EndpointText(0, seed.boundPort), "--port", std::to_string(kGetPort)}));
  EXPECT_EQ(get.WaitWhileMoving(300s), 0) << "the download did not complete: " << get.Log();
  ExpectComplete(folder);
  // The list that came from the seed, checked against the link's total
  // hash, became the downloader's own hash file.
  EXPECT_EQ(Compare(source_ + ".zt", folder + kName + ".zt"), "") << "the fetched hash list was not recorded";
}

TEST_F(ZtTransferRig, HashListFailingTheTotalHashIsRefused) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const int64_t size = 8 * kMiB + 4321;
  MakeSource(size);
  SeedRun bad(*r, 0, data_, source_, kName), good(*r, 1, data_, source_, kName);
  ASSERT_TRUE(bad.Start(link_, kSeedPort, {"--bad-hash-list"})) << bad.run.Log();
  const std::string folder = data_.Folder("get");
  ToolRun get(*r, 2, folder + "log");
  // The good seed is not up yet: the only list to be had is the bad one. A
  // core's port follows from its base port and the file size, so the good
  // seed will be found on the bad one's port number in its own host.
  ASSERT_TRUE(get.Start({"get", folder, link_, EndpointText(0, bad.boundPort), EndpointText(1, bad.boundPort), "--port",
                         std::to_string(kGetPort)}));
  EXPECT_EQ(get.Wait(15s), -2) << "the download ended with only a bad hash list: " << get.Log();
  EXPECT_FALSE(Exists(folder + kName + ".zt")) << "a hash list failing the total hash was recorded";
  std::string rest;
  EXPECT_FALSE(get.FindLine("PROGRESS ", &rest)) << "a block was taken against a bad hash list";
  EXPECT_GE(bad.StopAndSent(), static_cast<int64_t>(ZtBlockCount(size) * 8)) << "the bad seed never handed out its list";
  // With a good seed the same download completes with the right list.
  ASSERT_TRUE(good.Start(link_, kSeedPort)) << good.run.Log();
  ASSERT_EQ(good.boundPort, bad.boundPort);
  EXPECT_EQ(get.WaitWhileMoving(300s), 0) << "the download did not complete: " << get.Log();
  ExpectComplete(folder);
  EXPECT_EQ(Compare(source_ + ".zt", folder + kName + ".zt"), "") << "the recorded hash list is not the seed's";
}

TEST_F(ZtTransferRig, KilledDownloaderResumesFromItsProgressFile) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(96 * kMiB + 4321);
  const uint32_t blocks = static_cast<uint32_t>(ZtBlockCount(96 * kMiB + 4321));
  SeedRun seed(*r, 0, data_, source_, kName);
  ASSERT_TRUE(seed.Start(link_, kSeedPort)) << seed.run.Log();
  const std::string folder = data_.Folder("get");
  const std::vector<std::string> args{"get", folder, link_, EndpointText(0, seed.boundPort), "--port",
                                      std::to_string(kGetPort), "--save-interval", "-1"};
  std::mt19937 rng(std::random_device{}());
  uint32_t target = 0;
  uint32_t resumed_with = 0;
  for (int round = 0; round < 4; ++round) {
    ToolRun get(*r, 1, folder + "log" + std::to_string(round));
    ASSERT_TRUE(get.Start(args));
    std::string rest;
    ASSERT_TRUE(get.WaitLine("START finished ", &rest, 120s)) << get.Log();
    const uint32_t had = static_cast<uint32_t>(std::stoul(rest));
    if (round > 0) {
      EXPECT_GT(had, 0u) << "restart " << round << " began from nothing after blocks had been written";
      resumed_with = std::max(resumed_with, had);
    }
    if (round == 3) {
      EXPECT_EQ(get.WaitWhileMoving(300s), 0) << "the resumed download did not complete: " << get.Log();
      break;
    }
    // A random moment: once some more blocks than at the last kill are in,
    // leaving at least 30 blocks after the third kill so that it comes
    // before the end however fast the transfer runs.
    target = std::max(had, target) + 4 + static_cast<uint32_t>(rng() % ((blocks - 40) / 3));
    const bool reached = rig::WaitWhileMoving(
        [&] {
          return get.FindLine("DONE", nullptr) ||
                 (get.FindLine("PROGRESS ", &rest) && std::stoul(rest) >= target);
        },
        [&] { return get.LogSize(); }, 300s, 10ms);
    ASSERT_TRUE(reached) << "no progress to " << target << ": " << get.Log();
    ASSERT_FALSE(get.FindLine("DONE", nullptr)) << "the download ended before the kill";
    get.Kill();
    EXPECT_EQ(get.Wait(30s), -1) << "the downloader did not die by the signal";
  }
  EXPECT_GT(resumed_with, 0u);
  ExpectComplete(folder);

  // Started again after the final rename, with the progress file that a
  // kill between the rename and its removal leaves: complete at once,
  // nothing fetched, nothing left behind.
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(link_.c_str(), &para));
  ASSERT_TRUE(WriteZtProgressFile((folder + kName).c_str(), para.file_size, para.quick_hash, para.total_hash,
                                  std::vector<int32_t>(blocks, 1)));
  ToolRun again(*r, 1, folder + "log-again");
  ASSERT_TRUE(again.Start(args));
  EXPECT_EQ(again.WaitWhileMoving(60s), 0) << "the restarted download did not report complete: " << again.Log();
  std::string rest;
  EXPECT_TRUE(again.FindLine("START finished " + std::to_string(blocks) + " of ", nullptr)) << again.Log();
  EXPECT_TRUE(again.FindLine("DONE renamed 1 ", &rest) && rest.find(" bytes 0 ") != std::string::npos)
      << "the restarted download fetched: " << again.Log();
  ExpectComplete(folder);
}

TEST_F(ZtTransferRig, CorruptingSeedIsOutweighedByGoodSeeds) {
  rig::RigOptions options;
  options.hosts = 4;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(48 * kMiB + 999);
  SeedRun good1(*r, 0, data_, source_, kName), good2(*r, 1, data_, source_, kName), bad(*r, 2, data_, source_, kName);
  ASSERT_TRUE(bad.Start(link_, kSeedPort, {"--corrupt"})) << bad.run.Log();
  const std::string folder = data_.Folder("get");
  ToolRun get(*r, 3, folder + "log");
  // At first the corrupting seed is the only one up, so it is surely asked.
  // A core's port follows from its base port and the file size, so the good
  // seeds will be found on the bad one's port number in their own hosts.
  ASSERT_TRUE(get.Start({"get", folder, link_, EndpointText(2, bad.boundPort), EndpointText(0, bad.boundPort),
                         EndpointText(1, bad.boundPort), "--port", std::to_string(kGetPort)}));
  EXPECT_EQ(get.Wait(8s), -2) << "the download ended with only the corrupting seed: " << get.Log();
  std::string rest;
  EXPECT_FALSE(get.FindLine("PROGRESS ", &rest)) << "a corrupted block was taken";
  ASSERT_TRUE(good1.Start(link_, kSeedPort)) << good1.run.Log();
  ASSERT_TRUE(good2.Start(link_, kSeedPort)) << good2.run.Log();
  ASSERT_EQ(good1.boundPort, bad.boundPort);
  ASSERT_EQ(good2.boundPort, bad.boundPort);
  EXPECT_EQ(get.WaitWhileMoving(300s), 0) << "the download did not complete: " << get.Log();
  ExpectComplete(folder);
  ASSERT_TRUE(get.FindLine("DONE renamed 1 bad ", &rest)) << get.Log();
  EXPECT_GT(std::stoul(rest), 0u) << "no block of the corrupting seed was caught";
  const int64_t sent1 = good1.StopAndSent(), sent2 = good2.StopAndSent();
  EXPECT_GT(sent1 + sent2, 48 * kMiB) << "the good seeds did not deliver the file";
}

// At 5% loss one channel moves only some tens of KB per second: only the
// oldest unacknowledged datagram is ever resent, and not before 2t + 70 ms
// with t at least 60 ms. The 64 MiB file thus takes about a quarter of an
// hour; TORVANE_ZT_LOSSY_MIB sets another size for a run by hand.
int64_t LossyFileBytes() {
  const char* v = std::getenv("TORVANE_ZT_LOSSY_MIB");
  const long mib = v ? std::strtol(v, nullptr, 10) : 0;
  return (mib > 0 ? mib : 64) * kMiB;
}

class ZtTransferRigLong : public ZtTransferRig {};

TEST_F(ZtTransferRigLong, FileCrossesALossyReorderingRelay) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(LossyFileBytes());
  SeedRun seed(*r, 0, data_, source_, kName);
  ASSERT_TRUE(seed.Start(link_, kSeedPort)) << seed.run.Log();
  rig::LossyUdpRelay relay;
  rig::LossProfile loss;
  loss.drop = 0.05;
  loss.reorder = 0.05;
  loss.duplicate = 0.01;
  loss.seed = 8;
  std::string why;
  ASSERT_TRUE(relay.Start(r->HostNs(2), rig::UdpEndpoint::V4(rig::NetRig::Ipv4(2), 0),
                          rig::UdpEndpoint::V4(rig::NetRig::Ipv4(0), static_cast<uint16_t>(seed.boundPort)), loss,
                          &why))
      << why;
  const std::string folder = data_.Folder("get");
  ToolRun get(*r, 1, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, link_, EndpointText(2, relay.listen_endpoint().port), "--port",
                         std::to_string(kGetPort)}));
  EXPECT_EQ(get.WaitWhileMoving(std::chrono::seconds(120 + LossyFileBytes() / 30000)), 0)
      << "the download did not complete: " << get.Log();
  ExpectComplete(folder);
  EXPECT_GT(relay.ToTarget().dropped + relay.ToClients().dropped, 0u) << "the relay lost nothing";
  EXPECT_GT(relay.ToTarget().reordered + relay.ToClients().reordered, 0u) << "the relay reordered nothing";
}

// A downloader core in this process, so the test can watch its blocks.
class ZtTransferRigConcurrent : public ZtTransferRig {
 protected:
  // A seed core in this process in host 0 that sends at most 2 MB/s, so
  // that a transfer of a few MiB outlasts what a test does meanwhile.
  void StartSlowSeed(rig::NetRig& r, KX_ZtCore2& seed) {
    const std::string seed_folder = data_.Folder("seed");
    std::filesystem::copy_file(source_, seed_folder + kName);
    std::filesystem::copy_file(source_ + ".zt", seed_folder + kName + ".zt");
    zt_host::CoreOptions o;
    o.basePort = kSeedPort;
    bool started = false;
    ASSERT_TRUE(r.RunIn(0, [&] { started = zt_host::StartCore(seed, link_, seed_folder, true, o); }));
    ASSERT_TRUE(started) << "the seed did not start";
    seed.net.sendLimit = 2'000'000;
  }
  // The slow seed and a downloader core in host 1 with one port channel,
  // once the download is past its first blocks.
  void StartTransfer(rig::NetRig& r, KX_ZtCore2& seed, KX_ZtCore2& get, const std::string& folder) {
    ASSERT_NO_FATAL_FAILURE(StartSlowSeed(r, seed));
    zt_host::CoreOptions o;
    o.basePort = kGetPort;
    o.portChannels = 1;
    bool started = false;
    ASSERT_TRUE(r.RunIn(1, [&] { started = zt_host::StartCore(get, link_, folder, false, o); }));
    ASSERT_TRUE(started) << "the downloader did not start";
    zt_host::AddSeeds(get, {Endpoint::V4(rig::NetRig::Ipv4(0), seed.boundPort)});
    ASSERT_TRUE(rig::WaitUntil([&] { return get.files.BlockMgr().FinishedCount() >= 2; }, 60s))
        << "the transfer did not begin";
  }
  // Waits for the download while its blocks keep coming, stops both cores
  // and checks the file.
  void FinishDownload(KX_ZtCore2& seed, KX_ZtCore2& get, const std::string& folder) {
    EXPECT_TRUE(rig::WaitWhileMoving([&] { return get.files.BlockMgr().IsAllFinished(); },
                                      [&] { return get.files.BlockMgr().FinishedCount(); }, 120s))
        << "the transfer did not complete";
    get.StopCore();
    seed.StopCore();
    ExpectComplete(folder);
  }
};

TEST_F(ZtTransferRigConcurrent, StreamModeFetchesBlocksInStreamOrder) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  // 81 blocks: more than one 64-block stream window.
  MakeSource(40 * kMiB + 77);
  SeedRun seed(*r, 0, data_, source_, kName);
  ASSERT_TRUE(seed.Start(link_, kSeedPort)) << seed.run.Log();
  const std::string folder = data_.Folder("get");
  KX_ZtCore2 core;
  zt_host::CoreOptions o;
  o.basePort = kGetPort;
  o.portChannels = 1;
  bool started = false;
  ASSERT_TRUE(r->RunIn(1, [&] {
    started = zt_host::StartCore(core, link_, folder, false, o);
  }));
  ASSERT_TRUE(started);
  KX_BlockTaskMgr& mgr = core.files.BlockMgr();
  mgr.SetOrderMode(1);
  mgr.SetPosition(0);
  Endpoint seed_at;
  ASSERT_TRUE(zt_host::ParseEndpoint(EndpointText(0, seed.boundPort), &seed_at));
  zt_host::AddSeeds(core, {seed_at});
  // The test plays the file as it arrives, as a media player would: it asks
  // whether the next 256 KB are there, which also moves the playback
  // position that stream order follows from window to window.
  const int64_t size = 40 * kMiB + 77;
  int64_t played = 0;
  std::string out_of_order;
  const bool done = rig::WaitWhileMoving(
      [&] {
        while (played < size && core.files.IsRangeReady(played, 262144)) played += 262144;
        // The blocks finished so far are always the first ones.
        const uint32_t n = mgr.FinishedCount();
        for (uint32_t b = 0; b < n && out_of_order.empty(); ++b)
          if (!mgr.IsBlockFinished(b)) out_of_order = "block " + std::to_string(b) + " missing with " +
                                                      std::to_string(n) + " blocks finished";
        return !out_of_order.empty() || mgr.IsAllFinished();
      },
      [&] { return mgr.FinishedCount(); }, 300s);
  EXPECT_EQ(out_of_order, "") << "blocks did not arrive in stream order";
  EXPECT_TRUE(done) << "the stream download did not complete";
  core.StopCore();
  ExpectComplete(folder);
}

// A datagram as the accepting channel of a session sends it to channel
// `index` of the session's opener: a close, or (with a text) an
// announcement scrambled with the sender's own counter.
std::vector<uint8_t> FromAcceptingChannel(uint8_t type, uint16_t index, uint16_t counter, const std::string& text = {},
                                          uint16_t own_counter = 0) {
  std::vector<uint8_t> d(kZtHeaderBytes + text.size());
  std::span<uint8_t> payload(d.data() + kZtHeaderBytes, text.size());
  std::copy(text.begin(), text.end(), payload.begin());
  ZtPacketHeader h;
  h.type = type;
  h.half = 1;
  h.channelIndex = index;
  h.sessionCounter = counter;
  if (!text.empty()) {
    h.payloadCheck = ZtPayloadChecksum(payload);
    h.flag = kZtAnnounceFlag;
    ZtScrambleWithWord(payload, own_counter);
  }
  h.Encode(d.data());
  ZtSealDatagram(d, kZtMarkerAccept);
  return d;
}

bool HasPeer(KX_ZtIpAddr& peers, const Endpoint& a) {
  for (uint16_t i = 0; i < KX_ZtIpAddr::kTableSize; ++i) {
    ZtPeerEntry e;
    if (peers.EntryAt(i, &e) && e.port == a.port && Endpoint::V4(LoadLe32(e.address), e.port).SameEndpoint(a))
      return true;
  }
  return false;
}

TEST_F(ZtTransferRigConcurrent, ForgedClosesFromTheSeedsAddressLeaveTheTransferAlive) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const int64_t size = 12 * kMiB + 321;
  MakeSource(size);
  ztp2p_test::LogCapture log;
  // Both cores in this process, so that the test sees the downloader's
  // session; the slow seed makes the transfer outlast the forging.
  KX_ZtCore2 seed, get;
  const std::string folder = data_.Folder("get");
  ASSERT_NO_FATAL_FAILURE(StartTransfer(*r, seed, get, folder));
  const Endpoint seed_at = Endpoint::V4(rig::NetRig::Ipv4(0), seed.boundPort);
  const Endpoint get_at = Endpoint::V4(rig::NetRig::Ipv4(1), get.boundPort);
  ZtChannel& ch = get.Channels()[0];
  auto look = [&ch](auto read) {
    KX_LockGuard g(ch.lock);
    return read(ch);
  };
  ASSERT_TRUE(look([](ZtChannel& c) { return c.state == kZtStateEstablished && !c.releaseMark; }));
  const uint16_t counter = look([](ZtChannel& c) { return c.sessionCounter.Load(); });
  const uint16_t seed_counter = look([](ZtChannel& c) { return c.remoteSessionCounter; });

  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*r, 2)) << "no raw socket in the forger's host";
  // An announcement from the seed's session: the downloader reads its
  // socket in order, so once the announced peer is in its table every
  // datagram before it has been judged. It is sent again while the socket
  // may still be too full to take it.
  int announced = 0;
  auto judged_so_far = [&] {
    const Endpoint offered = Endpoint::V4(rig::NetRig::Ipv4(150), static_cast<uint16_t>(40000 + ++announced));
    ZtAnnouncement a;
    a.family = 4;
    a.address[0] = offered.Ipv4();
    a.port = offered.port;
    a.nodeId[0] = 77;
    const std::vector<uint8_t> d =
        FromAcceptingChannel(kZtTypeAnnounce, 0, counter, ZtFormatAnnouncement(a), seed_counter);
    for (int tries = 0; tries < 30; ++tries)
      if (spoof.Send(seed_at, get_at, d) && rig::WaitUntil([&] { return HasPeer(get.peers, offered); }, 1s))
        return true;
    return false;
  };

  // Every counter, the right one late in the sweep, each a close or leave
  // from the seed's address and port.
  const auto begun = std::chrono::steady_clock::now();
  int sent = 0;
  for (uint32_t i = 0; i < 65536; ++i, ++sent)
    ASSERT_TRUE(spoof.Send(seed_at, get_at,
                           FromAcceptingChannel(i % 2 ? kZtTypeLeave : kZtTypeClose, 0,
                                                static_cast<uint16_t>(counter + 100 + i))));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::printf("forger: %d closes and leaves in %.2f s (%.0f/s)\n", sent, seconds, sent / seconds);
  ASSERT_TRUE(judged_so_far()) << "the downloader's session with the seed did not take an announcement: it has "
                                  "ended";
  // The right counter once more, alone, so that it surely arrives.
  ASSERT_TRUE(spoof.Send(seed_at, get_at, FromAcceptingChannel(kZtTypeClose, 0, counter)));
  ASSERT_TRUE(judged_so_far()) << "the close with the right counter ended the session";
  EXPECT_TRUE(log.Contains("its closes by datagram are refused")) << "the forged closes went unnoticed";
  EXPECT_TRUE(look([&](ZtChannel& c) {
    return c.state == kZtStateEstablished && !c.releaseMark && c.sessionCounter == counter;
  })) << "a forged close ended the session";
  EXPECT_TRUE(HasPeer(get.peers, seed_at)) << "a forged leave made the downloader forget the seed";
  FinishDownload(seed, get, folder);
}

// The seed's accepting channel of its session with the core at `peer`'s
// address: its index and session counter, or index 0 when it has none
// established.
std::pair<uint16_t, uint16_t> SessionWith(KX_ZtCore2& core, const Endpoint& peer) {
  for (uint16_t i = core.portCount; i < core.ChannelCount(); ++i) {
    ZtChannel& ch = core.Channels()[i];
    KX_LockGuard g(ch.lock);
    if (ch.inUse && ch.state == kZtStateEstablished && !ch.releaseMark && ch.peer.Ipv4() == peer.Ipv4())
      return {i, ch.sessionCounter.Load()};
  }
  return {0, 0};
}

TEST_F(ZtTransferRigConcurrent, ReplayedSessionRequestLeavesTheDownloadRunning) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(12 * kMiB + 321);
  KX_ZtCore2 seed, get;
  const std::string folder = data_.Folder("get");
  ASSERT_NO_FATAL_FAILURE(StartTransfer(*r, seed, get, folder));
  const Endpoint seed_at = Endpoint::V4(rig::NetRig::Ipv4(0), seed.boundPort);
  const Endpoint get_at = Endpoint::V4(rig::NetRig::Ipv4(1), get.boundPort);
  const auto [index, counter] = SessionWith(seed, get_at);
  ASSERT_NE(index, 0) << "the seed has no session with the downloader";
  ZtChannel& ch = seed.Channels()[index];
  auto answered = [&ch] {
    KX_LockGuard g(ch.lock);
    return ch.probe.answered;
  };
  // The downloader's request as anyone who saw it could send it again from
  // the downloader's address and port, with the next counter: the form that
  // ends a session of any age as stale.
  ZtIdentity id;
  id.SetKey(get.transferKey);
  std::copy(std::begin(get.quickHash.word), std::end(get.quickHash.word), id.quickHash);
  std::copy(std::begin(get.totalHash.word), std::end(get.totalHash.word), id.totalHash);
  id.fileSize = get.fileSize;
  id.fileName = get.fileName;
  id.attribute1 = get.attribute1;
  id.attribute2 = get.attribute2;
  id.nodeId[0] = get.nodeId[0];
  id.nodeId[1] = get.nodeId[1];
  const uint16_t get_counter = get.Channels()[0].sessionCounter;
  const std::vector<uint8_t> replay = ztp2p_test::SessionRequestDatagram(
      ZtMakeSessionRequest(id, static_cast<uint64_t>(std::time(nullptr)), 0, static_cast<uint16_t>(get_counter + 1)));
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*r, 2)) << "no raw socket in the forger's host";
  // Sent again while the seed's socket may be too full to take it, until
  // the seed has asked the downloader and heard back.
  bool probed = false;
  for (int tries = 0; tries < 30 && !probed; ++tries)
    probed = spoof.Send(get_at, seed_at, replay) && rig::WaitUntil([&] { return answered() > 0; }, 1s);
  ASSERT_TRUE(probed) << "the seed did not ask the downloader whether the session lives";
  EXPECT_EQ(SessionWith(seed, get_at), std::make_pair(index, counter)) << "the replay ended the seed's session";
  EXPECT_TRUE(get.Channels()[0].state == kZtStateEstablished && get.Channels()[0].sessionCounter == get_counter)
      << "the downloader's session ended";
  FinishDownload(seed, get, folder);
}

TEST_F(ZtTransferRigConcurrent, RestartedDownloaderIsServedAgainWithinSeconds) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(12 * kMiB + 321);
  KX_ZtCore2 seed;
  ASSERT_NO_FATAL_FAILURE(StartSlowSeed(*r, seed));
  const Endpoint get_at = Endpoint::V4(rig::NetRig::Ipv4(1), 0);
  const std::string folder = data_.Folder("get");
  const std::vector<std::string> args{"get", folder, link_, EndpointText(0, seed.boundPort), "--port",
                                      std::to_string(kGetPort), "--save-interval", "-1"};
  ToolRun first(*r, 1, folder + "log0");
  ASSERT_TRUE(first.Start(args));
  std::string rest;
  ASSERT_TRUE(rig::WaitWhileMoving(
      [&] { return first.FindLine("PROGRESS ", &rest) && std::stoul(rest) >= 2; }, [&] { return first.LogSize(); },
      60s, 10ms))
      << first.Log();
  ASSERT_FALSE(first.FindLine("DONE", nullptr)) << "the download ended before the kill";
  // Killed, the downloader sends no leave: its session at the seed lives on
  // until its new request comes.
  first.Kill();
  ASSERT_EQ(first.Wait(30s), -1) << "the downloader did not die by the signal";
  const auto dead = SessionWith(seed, get_at);
  ASSERT_NE(dead.first, 0) << "the seed has no session with the killed downloader";
  ToolRun again(*r, 1, folder + "log1");
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(again.Start(args));
  // Served before the downloader's first attempt runs into its 40 s
  // handshake time-out.
  std::pair<uint16_t, uint16_t> now{0, 0};
  EXPECT_TRUE(rig::WaitUntil([&] {
    now = SessionWith(seed, get_at);
    return now.first != 0 && now != dead;
  }, 40s)) << "the restarted downloader was not served: " << again.Log();
  std::printf("restarted downloader served after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  EXPECT_EQ(again.WaitWhileMoving(120s), 0) << "the resumed download did not complete: " << again.Log();
  seed.StopCore();
  ExpectComplete(folder);
}

}  // namespace
