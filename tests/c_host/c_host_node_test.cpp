// The C host against a real serving node: in one rig host the node serves a
// file; in the other the C host turns the file's short link into its hashes
// and asks the node for it through the command-port client's exports, then
// downloads it with the transfer exports from the port the node reported.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "served_list/nimb_list_file.h"
#include "Nimbsvr/tests/node_fixture.h"
#include "transfer_formats/zt_link.h"
#include "zt_host.h"
#include "zt_rig_hosts.h"

namespace {

using namespace node_test;

constexpr const char* kName = "movie.bin";
constexpr int64_t kServedBytes = 2 * 524288 + 12345;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CHostServingNodeRig : public NimbNodeTest {};

TEST_F(CHostServingNodeRig, CHostResolvesAShortLinkAndDownloadsFromTheNode) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path served = home_ / "served" / kName;
  fs::create_directories(served.parent_path());
  ASSERT_TRUE(zt_rig::MakeFile(served.string(), kServedBytes, 91));
  const std::string zt_link = zt_host::MakeSeedFiles(served.string());
  ASSERT_FALSE(zt_link.empty());
  NimbListLine line;
  line.size = kServedBytes;
  line.path = served.string();
  line.link = zt_link;
  std::ofstream(home_ / "nimb8.txt") << "\n" << line.Encode();
  WriteConfig("Zt_Basicportnum=47200\n", "", "AcceptPeerType=1\n");
  WriteAccounts("$operator", "Verbs99");
  char error[512] = {};
  ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();

  ztp2p::ZtLinkPara para;
  ASSERT_TRUE(ztp2p::SplitZtlText(zt_link.c_str(), &para));
  const ZtHash3& q = para.quick_hash;
  char word1[32], word2[32], size[32];
  std::snprintf(word1, sizeof word1, "%" PRIX64, q.word[0] ^ q.word[1] ^ q.word[2]);
  std::snprintf(word2, sizeof word2, "%" PRIX64, para.total_hash.word[2]);
  std::snprintf(size, sizeof size, "%" PRId64, kServedBytes);

  const fs::path work = home_ / "client";
  fs::create_directories(work / "nimb");
  rig::NsProcess host;
  const std::string log = (work / "host.log").string();
  std::string why;
  ASSERT_TRUE(rig_->StartProgramIn(kClient, host,
                                   {C_HOST_PATH, "nimb", work.string(), rig::NetRig::Ipv4Text(kNode),
                                    std::to_string(kPort), size, word1, word2, kName},
                                   log, &why))
      << why;
  int status = -1;
  EXPECT_TRUE(host.Wait(std::chrono::seconds(120), &status)) << "the C host did not end";
  const std::string output = ReadAll(log);
  ASSERT_EQ(status, 0) << output << "\n" << Log();
  EXPECT_NE(output.find("short link translated: 1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("download request answered: 1\n"), std::string::npos) << output;
  EXPECT_TRUE(ReadAll(work / "nimb" / kName) == ReadAll(served)) << "the file from the serving node differs";
}

}  // namespace
