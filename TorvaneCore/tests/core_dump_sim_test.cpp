// The session dump of engines with a live session on the simulated link:
// the line of each side, with the whole or the hidden address, for IPv4 and
// IPv6. The suite name keeps it in the ThreadSanitizer run as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TorvaneCore/core_diagnostics.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/tests/core_sim_node.h"
#include "TorvaneCore/tests/dump_text.h"

namespace {

using namespace coresim;

const char kProgramLines[] = "AcceptPeerType=1\nMaxPortChannel=8\nMaxPasvChannel=6\nMaxExtPasvChannel=2\n";

std::string ReadDump(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The times vary from run to run.
  return coretest::MaskTimes(text.str());
}

class CoreDumpSimConcurrent : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("core_dump_sim_" + std::to_string(::getpid()) + (GetParam() ? "_v6" : "_v4"));
    std::filesystem::create_directories(dir_);
    a_ = std::make_unique<SimCoreNode>(net_, NodeAddress(1, GetParam()), dir_);
    b_ = std::make_unique<SimCoreNode>(net_, NodeAddress(20, GetParam()), dir_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    std::filesystem::remove_all(dir_);
  }

  sim::SimLink net_;
  std::filesystem::path dir_;
  std::unique_ptr<SimCoreNode> a_;
  std::unique_ptr<SimCoreNode> b_;
};

TEST_P(CoreDumpSimConcurrent, DumpShowsEachSideOfALiveSession) {
  const bool ipv6 = GetParam();
  const std::string protocol = ipv6 ? "NetProtocol=6\n" : "";
  ASSERT_TRUE(a_->Start(kProgramLines + protocol));
  ASSERT_TRUE(b_->Start(kProgramLines + protocol));
  const Endpoint to = b_->address();
  ASSERT_TRUE(FillPortChannel(a_->Port(0), -1, to.IsV6(), to.address, to.port, 0, a_->Seconds()));
  ASSERT_TRUE(net_.RunUntil([&] { return a_->CountMessages(CoreSingleMsg, 1, 0) == 1; }, kDeadlineMs))
      << "the session never logged in";

  const std::filesystem::path a_dump = dir_ / "a.txt";
  const std::filesystem::path b_dump = dir_ / "b.txt";
  DumpCoreSessions(a_->core(), a_dump.c_str(), true);
  DumpCoreSessions(b_->core(), b_dump.c_str(), false);

  const std::string head = "\n=========================Dump torvane core session, time=T =============================\n";
  const CoreConfig& config = a_->core().Config();
  const std::string tail = "=======================End of torvane core dump , max pasv=" +
                           std::to_string(config.PasvSlotCount()) + " , max port=" +
                           std::to_string(config.MaxPortChannel) + " ====================\n\n";
  const std::string a_peer = ipv6 ? "fec0:0:0:0:0:0:0:14" : "10.0.0.20";
  const std::string b_peer = ipv6 ? "fec0:0:0:0:0:0:0:*" : "10.0.0.*";
  EXPECT_EQ(ReadDump(a_dump), head + "Peer count, total 0 active peers , errors:0\n" +
                                  "Torvane port session [0] , ip=" + a_peer +
                                  " , last transfer time=T login=No ses=OK\n" + tail);
  EXPECT_EQ(ReadDump(b_dump), head + "Peer count, total 0 active peers , errors:0\n" +
                                  "Torvane pasv session [0] , ip=" + b_peer +
                                  " , last transfer time=T login=No ses=OK\n" + tail);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, CoreDumpSimConcurrent, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Ipv6") : std::string("Ipv4"); });

}  // namespace
