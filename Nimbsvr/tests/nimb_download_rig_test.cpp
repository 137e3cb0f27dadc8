// A served file downloaded end to end across two hosts of the test rig: the
// node serves a file listed in its "nimb8.txt" with its ".zt"; a downloader
// in another host, given only the file's nimb link, resolves it through the
// node's command port with the transfer library's client and downloads it
// with a transfer core from the port the node reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "served_list/nimb_list_file.h"
#include "Nimbsvr/tests/node_fixture.h"
#include "Ztp2p/nimb_command_client.h"
#include "transfer_formats/zt_link.h"
#include "transfer_formats/nimb_command_lines.h"
#include "text_hashes/zt_text_hash.h"
#include "base/alog_credential.h"
#include "base/byte_order.h"
#include "base/program_log.h"
#include "zt_host.h"
#include "zt_rig_hosts.h"

namespace {

using namespace node_test;
using namespace ztp2p;

constexpr const char* kName = "movie.bin";
constexpr uint16_t kWorkBasePort = 47200;
constexpr uint16_t kDownloadPort = 47400;
// The private network's case serves a smaller file: the open case already
// carries the large one.
constexpr int64_t kPrivateServedBytes = 24 * zt_rig::kMiB + 777;
constexpr uint16_t kStrangerPort = 47500;
// Long enough for a downloader with the right key to get its first blocks.
constexpr int kStrangerGiveUpSeconds = 6;
constexpr const char* kAdminName = "$operator";
constexpr const char* kAdminPass = "Verbs99";

// The served file's size: 100 MiB (about ten seconds under the sanitizers);
// TORVANE_NIMB_E2E_MIB overrides it.
int64_t ServedBytes() {
  const char* v = std::getenv("TORVANE_NIMB_E2E_MIB");
  const long mib = v ? std::strtol(v, nullptr, 10) : 0;
  return (mib > 0 ? mib : 100) * zt_rig::kMiB + 12345;
}

struct ResolvedLink {
  char host[kLinkHostBufferBytes] = "";
  uint16_t port = 0;
  int64_t size = 0;
  uint64_t word1 = 0, word2 = 0;
  char name[kZtNameBufferBytes] = "";
};

class NimbDownloadRig : public NimbNodeTest {
 protected:
  // The node's home with the served file, its hash file and its list line;
  // the node started with `service` lines.
  void ServeFile(const std::string& service, int hosts = 2, int64_t bytes = ServedBytes()) {
    MakeRig(hosts);
    ASSERT_TRUE(data_.Ok());
    served_path_ = data_.Folder("served") + kName;
    ASSERT_TRUE(zt_rig::MakeFile(served_path_, bytes, 91)) << "could not write the served file";
    zt_link_ = zt_host::MakeSeedFiles(served_path_);
    ASSERT_FALSE(zt_link_.empty());
    NimbListLine line;
    line.size = bytes;
    line.path = served_path_;
    line.link = zt_link_;
    std::ofstream(home_ / "nimb8.txt") << "\n" << line.Encode();
    WriteConfig("Zt_Basicportnum=" + std::to_string(kWorkBasePort) + "\n" + service, "", "AcceptPeerType=1\n");
    WriteAccounts(kAdminName, kAdminPass);
    char error[kServiceErrorBytes] = {};
    ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
    ASSERT_EQ(node_->Files().CountInUse(), 1) << Log();
  }

  // The nimb link an operator hands out for the served file.
  std::string NimbLinkOf(const std::string& host) {
    ZtLinkPara para;
    EXPECT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
    const ZtHash3& q = para.quick_hash;
    char link[512];
    std::snprintf(link, sizeof link, "nimb:%s|%u|Served file||8|%lld|%llX|%llX*%s", host.c_str(), kPort,
                  static_cast<long long>(para.file_size),
                  static_cast<unsigned long long>(q.word[0] ^ q.word[1] ^ q.word[2]),
                  static_cast<unsigned long long>(para.total_hash.word[2]), para.file_name.c_str());
    return link;
  }

  static ResolvedLink Split(const std::string& nimb_link) {
    ResolvedLink r;
    char text1[kNimbText1BufferBytes], text2[kNimbText2BufferBytes];
    EXPECT_EQ(SplitNimbLinkStd(nimb_link.c_str(), r.host, &r.port, text1, text2, &r.size, &r.word1, &r.word2,
                               r.name, nullptr, nullptr),
              kNimbOk)
        << nimb_link;
    return r;
  }

  // The downloader's side: the short link's hashes (DSTR), from which it
  // builds the Zt link.
  std::string TranslateInClient(const ResolvedLink& r, bool ipv6) {
    ZtHash3 quick{}, total{};
    int64_t size = 0;
    int32_t status = 0;
    rig_->RunIn(kClient, [&] {
      status = TranslateSimpleNimbUlr2(r.host, r.port, ipv6, r.size, r.word1, r.word2, r.name, &quick, &total, &size,
                                       nullptr, 3);
    });
    EXPECT_EQ(status, kNimbDone) << "DSTR was not answered with the file's values\n" << Log();
    char link[kZtLinkBufferBytes];
    const int length = MakeZtlText(r.name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
    return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
  }

  // The work slot serving the file, once it serves it.
  int32_t ServingSlot() {
    for (int32_t i = 0; i < node_->WorkSlotCount(); ++i) {
      const ZtWorkSlot& slot = node_->WorkSlot(i);
      if (slot.file_task.load() == 0 && slot.core_running.load() != 0) return i;
    }
    return -1;
  }

  // A key file the host tool reads: the key's 32 bytes as hexadecimal.
  std::string WriteKeyFile(const std::string& name, const uint64_t words[4]) {
    uint8_t bytes[32];
    for (int i = 0; i < 4; ++i) StoreLe64(bytes + 8 * i, words[i]);
    std::string hex;
    char digits[3];
    for (uint8_t b : bytes) {
      std::snprintf(digits, sizeof digits, "%02X", b);
      hex += digits;
    }
    const std::string path = data_.Folder("keys") + name;
    std::ofstream(path) << hex << "\n";
    return path;
  }

  zt_rig::DataDir data_{"/tmp"};
  std::string served_path_, zt_link_;
};

TEST_F(NimbDownloadRig, NimbLinkResolvesAndDownloadsBitExact) {
  ServeFile("");
  const std::string node4 = rig::NetRig::Ipv4Text(kNode);
  const ResolvedLink link4 = Split(NimbLinkOf(node4));
  // The short link turns into the same Zt link over either family.
  EXPECT_EQ(TranslateInClient(link4, false), zt_link_);
  EXPECT_EQ(TranslateInClient(Split(NimbLinkOf(rig::NetRig::Ipv6Text(kNode))), true), zt_link_);

  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
  uint16_t transfer_port = 0;
  int32_t status = 0;
  uint8_t peer[16] = {};
  rig_->RunIn(kClient, [&] {
    status = StartNimbDownload2(link4.host, link4.port, false, para.file_size, link4.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &transfer_port, 3);
  });
  ASSERT_EQ(status, kNimbDone) << Log();
  ASSERT_NE(transfer_port, 0) << "the node reported no transfer port";
  const int32_t slot = ServingSlot();
  ASSERT_GE(slot, 0) << "no work slot serves the file";
  EXPECT_EQ(node_->WorkSlot(slot).announced_port.load(), transfer_port);
  EXPECT_EQ(node_->Files().Entry(0).download_requests.load(), 1);

  const std::string folder = data_.Folder("get");
  zt_rig::ToolRun get(*rig_, kClient, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, zt_link_, zt_rig::EndpointText(kNode, transfer_port), "--port",
                         std::to_string(kDownloadPort)}));
  EXPECT_EQ(get.Wait(300s), 0) << "the download did not complete: " << get.Log();
  EXPECT_EQ(zt_rig::Compare(served_path_, folder + kName), "") << "the downloaded file is not the served one";
  EXPECT_GE(node_->Files().Entry(0).bytes_sent, ServedBytes()) << "the node's counter missed the bytes it sent";

  // A second request for the file is answered at once with the same port.
  uint16_t again = 0;
  rig_->RunIn(kClient, [&] {
    status = StartNimbDownload2(link4.host, link4.port, false, para.file_size, link4.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &again, 3);
  });
  EXPECT_EQ(status, kNimbDone);
  EXPECT_EQ(again, transfer_port);

  // Taken off the table, the file is no longer served: its work thread
  // ends the task and the node no longer finds it.
  node_->Files().FreeEntry(0);
  EXPECT_TRUE(rig::WaitUntil(
      [&] { return node_->WorkSlot(slot).busy.load() == 0 && node_->WorkSlot(slot).core_running.load() == 0; },
      kDeadline))
      << "the work thread kept serving a removed file";
  EXPECT_EQ(node_->WorkSlot(slot).file_task.load(), -1);
  rig_->RunIn(kClient, [&] {
    status = StartNimbDownload2(link4.host, link4.port, false, para.file_size, link4.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &again, 3);
  });
  EXPECT_EQ(status, kNimbRequestRefused) << "a removed file was still offered";
}

TEST_F(NimbDownloadRig, PrivateNetworkDownloadNeedsTheNetworksKeys) {
  ServeFile("Torvane_PrivateMode=1", 2, kPrivateServedBytes);
  const DerivedNetworkKeys& keys = node_->Config().derived;
  const ResolvedLink link = Split(NimbLinkOf(rig::NetRig::Ipv6Text(kNode)));
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
  uint16_t transfer_port = 0;
  int32_t status = 0;
  rig_->RunIn(kClient, [&] {
    status = StartPrivateNimbDownload2(link.host, link.port, true, para.file_size, link.name, &para.quick_hash,
                                       &para.total_hash, keys.session_block, keys.transfer_key, 12, &transfer_port,
                                       nullptr, nullptr, 3);
  });
  ASSERT_EQ(status, kNimbDone) << Log();
  ASSERT_NE(transfer_port, 0) << "the node reported no transfer port";
  const int32_t slot = ServingSlot();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(node_->WorkSlot(slot).announced_port.load(), transfer_port);

  // Another network's transfer key is refused at the login.
  const uint64_t other_key[4] = {keys.transfer_key[0] ^ 1, keys.transfer_key[1], keys.transfer_key[2],
                                 keys.transfer_key[3]};
  uint16_t none = 0;
  rig_->RunIn(kClient, [&] {
    status = StartPrivateNimbDownload2(link.host, link.port, true, para.file_size, link.name, &para.quick_hash,
                                       &para.total_hash, keys.session_block, other_key, 12, &none, nullptr, nullptr, 3);
  });
  EXPECT_LT(status, 0) << "a client of another private network got a port";
  EXPECT_EQ(none, 0);
  // An open-network request is refused on a private node.
  rig_->RunIn(kClient, [&] {
    uint8_t peer[16];
    status = StartNimbDownload2(link.host, link.port, true, para.file_size, link.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &none, 3);
  });
  EXPECT_EQ(status, kNimbRequestRefused);

  // From the reported port, a downloader with the network's transfer key
  // gets the file; one with another network's key, running beside it, gets
  // nothing and gives up.
  const std::string seed = zt_rig::EndpointText(kNode, transfer_port);
  const std::string key_file = WriteKeyFile("network.key", keys.transfer_key);
  const std::string other_key_file = WriteKeyFile("other.key", other_key);
  const std::string stranger = data_.Folder("stranger");
  zt_rig::ToolRun refused(*rig_, kClient, stranger + "log");
  ASSERT_TRUE(refused.Start({"get", stranger, zt_link_, seed, "--port", std::to_string(kStrangerPort), "--key-file",
                             other_key_file, "--give-up", std::to_string(kStrangerGiveUpSeconds)}));
  const std::string folder = data_.Folder("get");
  zt_rig::ToolRun get(*rig_, kClient, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, zt_link_, seed, "--port", std::to_string(kDownloadPort), "--key-file",
                         key_file}));
  EXPECT_EQ(get.Wait(300s), 0) << "the download did not complete: " << get.Log();
  EXPECT_EQ(zt_rig::Compare(served_path_, folder + kName), "") << "the downloaded file is not the served one";

  EXPECT_EQ(refused.Wait(60s), 1) << "the downloader with another key did not give up: " << refused.Log();
  std::string done;
  ASSERT_TRUE(refused.FindLine("DONE ", &done)) << refused.Log();
  EXPECT_EQ(done.rfind("renamed 0 bad 0 ", 0), 0u) << done;
  EXPECT_NE(done.find(" bytes 0 "), std::string::npos) << "data reached a downloader with another key: " << done;
  EXPECT_FALSE(refused.FindLine("PROGRESS ", nullptr)) << refused.Log();
  EXPECT_FALSE(zt_rig::Exists(stranger + kName));
  const std::string key_text = zt_rig::ReadText(key_file).substr(0, 64);
  EXPECT_EQ(get.Log().find(key_text), std::string::npos) << "the key was logged";
}

// What the file and administration verbs answer about a served file, over
// the command port of a running node.
TEST_F(NimbDownloadRig, FileVerbsAnswerOverTheCommandPort) {
  const int64_t size = 4 * zt_rig::kMiB + 777;
  ServeFile("", 1, size);
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
  const uint64_t name_hash = HashStringNoCase(kName);
  auto guest = [&](const char* address, int64_t* token) {
    LineClient client(Connect(kNode, address));
    NimbGreeting greeting;
    EXPECT_EQ(greeting.Decode(client.ReadLine()), 8);
    *token = greeting.session_token;
    NimbUlogLine login;
    login.token = MakeNimbLoginToken("anonymous", "90817263", "0", *token, 77);
    EXPECT_TRUE(client.Send(login.Encode()));
    EXPECT_EQ(client.ReadLine(), "280 Login as guest!\r\n");
    return client;
  };
  auto svod = [&](int64_t token, const std::string& name) {
    NimbFileRequest request;
    request.tick = 0x4321;
    request.size = para.file_size;
    request.name_hash = HashStringNoCase(name);
    request.quick = para.quick_hash;
    request.total = para.total_hash;
    request.name = name;
    request.check = NimbRequestCheckWord(token, request.tick, request.name_hash, request.size);
    return request.Encode();
  };
  int64_t token = 0;

  // File requests of guests.
  {
    LineClient early(Connect(kNode, "127.0.0.1"));
    NimbGreeting greeting;
    ASSERT_EQ(greeting.Decode(early.ReadLine()), 8);
    ASSERT_TRUE(early.Send(svod(greeting.session_token, kName)));
    EXPECT_EQ(early.ReadLine(), "500 Login first!\r\n");
    EXPECT_TRUE(early.ClosedWithoutReply());
  }
  {
    LineClient kind1 = guest("::1", &token);
    std::string line = svod(token, kName);
    line[5] = '1';
    ASSERT_TRUE(kind1.Send(line));
    EXPECT_TRUE(kind1.ClosedWithoutReply()) << "a request of kind 1 was taken";
  }
  {
    LineClient wrong_check = guest("::1", &token);
    ASSERT_TRUE(wrong_check.Send(svod(token + 1, kName)));
    EXPECT_TRUE(wrong_check.ClosedWithoutReply()) << "a request with another session's check word was taken";
  }
  std::string port_text;
  {
    LineClient first = guest("127.0.0.1", &token);
    ASSERT_TRUE(first.Send(svod(token, kName)));
    const std::string reply = first.ReadLine();
    ASSERT_EQ(reply.substr(0, 24), "202 2828 0 0 0 0 0 0 -1 ") << reply;
    NimbFileReply read;
    ASSERT_EQ(read.Decode(reply), 11);
    EXPECT_NE(read.transfer_port, 0u) << reply;
    EXPECT_EQ(read.ip_version, 4);
    port_text = std::to_string(read.transfer_port);
    ASSERT_TRUE(first.Send(svod(token, kName)));
    EXPECT_TRUE(first.ClosedWithoutReply()) << "a second request on a served session was answered";
  }
  {
    LineClient again = guest("127.0.0.1", &token);
    ASSERT_TRUE(again.Send(svod(token, "other.bin")));
    EXPECT_EQ(again.ReadLine(), "550 Not exist!\r\n");
    ASSERT_TRUE(again.Send(svod(token, kName)));
    EXPECT_EQ(again.ReadLine(), "200 2828 0 0 0 0 0 0 -1 " + port_text + " 4\r\n") << "a served file was not answered at once";
    NimbLinkRequest dstr;
    dstr.size = para.file_size;
    dstr.quick_xor = para.quick_hash.word[0] ^ para.quick_hash.word[1] ^ para.quick_hash.word[2];
    dstr.total_word = para.total_hash.word[2];
    dstr.name_hash = name_hash;
    dstr.name = kName;
    ASSERT_TRUE(again.Send(dstr.Encode()));
    NimbLinkValuesReply values;
    const std::string reply = again.ReadLine();
    ASSERT_EQ(values.Decode(reply), 11) << reply;
    EXPECT_EQ(values.served, 1);
    EXPECT_EQ(values.quick, para.quick_hash);
    EXPECT_EQ(values.total, para.total_hash);
    dstr.total_word ^= 1;
    ASSERT_TRUE(again.Send(dstr.Encode()));
    EXPECT_EQ(again.ReadLine(), "550 No such file!\r\n");
  }

  // Administration verbs.
  LineClient admin(Connect(kNode, "::1"));
  ASSERT_FALSE(admin.ReadLine().empty());
  ASSERT_TRUE(admin.Send(AlogLoginLine::FromCredentials(kAdminName, kAdminPass, 9).Encode() + "\r\n"));
  ASSERT_EQ(admin.ReadLine().substr(0, 4), "235 ");
  const int32_t slot = ServingSlot();
  ASSERT_GE(slot, 0);
  const std::string size_text = std::to_string(size);
  auto ask = [&](const std::string& line) {
    EXPECT_TRUE(admin.Send(line + "\r\n"));
    return admin.ReadLine();
  };
  auto begins = [](const std::string& reply, const std::string& prefix) { return reply.substr(0, prefix.size()) == prefix; };
  char hex[40];
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(para.quick_hash.word[0]));
  const std::string entry = ask("LVOD 0");
  EXPECT_TRUE(begins(entry, "200 " + size_text + " 0 " + std::to_string(slot) + " ")) << entry;
  EXPECT_NE(entry.find(" 0 0 0 0 0 *movie.bin\r\n"), std::string::npos) << entry;
  EXPECT_EQ(ask("LVOD 999"), "408 200\r\n");
  EXPECT_EQ(ask("LVOD 3"), "450 Current slot is not ready\r\n");
  const std::string aget = ask("AGET 0 0 0 0");
  EXPECT_TRUE(begins(aget, "218 0 " + size_text + " 0 ")) << aget;
  EXPECT_NE(aget.find(" 1 *movie.bin\r\n"), std::string::npos) << aget;
  const std::string short_link = ask("AGET 0 1 0 0");
  EXPECT_TRUE(begins(short_link, "228 ||0|" + size_text + "|")) << short_link;
  EXPECT_NE(short_link.find("*movie.bin\r\n"), std::string::npos) << short_link;
  EXPECT_EQ(ask("AGET 9 0 0 0"), "450 Current vod not ready!\r\n");
  EXPECT_EQ(ask("FNUM 4194303 *movie.bin"), "550 Bad parameters\r\n");
  EXPECT_EQ(ask("FNUM " + size_text + " *MOVIE.BIN"), "200 0\r\n");
  EXPECT_EQ(ask("FNUM " + size_text + " *nope.bin"), "200 -1\r\n");
  EXPECT_EQ(ask("SNUM 0"), "200 " + std::to_string(slot) + " 0 0\r\n");
  EXPECT_EQ(ask("QFND " + size_text + " " + hex + " 0"), "200 num=0 path=" + served_path_ + " filename=movie.bin\r\n");
  EXPECT_EQ(ask("QFND " + size_text + " 1 0"), "450 No such file,QFND filesize quickhash[0x] totalhash[0x]\r\n");
  std::string upper_link = zt_link_;
  upper_link.replace(0, 2, "ZT");
  EXPECT_EQ(ask("CHKF " + upper_link), "200 Success found the file at:0\r\n");
  EXPECT_EQ(ask("AVOD 0 " + std::to_string(slot)).substr(0, 40),
            ("200 Thread:" + std::to_string(slot) + " Status=Active Vod task=0 Run").substr(0, 40));
  // Stop, then start with special channel values, then remove the file.
  EXPECT_EQ(ask("AVOD -1 0"), "208 Success kill the nimb task!\r\n");
  ASSERT_TRUE(rig::WaitUntil([&] { return node_->WorkSlot(slot).busy.load() == 0; }, kDeadline));
  EXPECT_EQ(ask("AVOD -1 0"), "200 Nimb not active yet!\r\n") << "a stop with nothing to stop reported success";
  const std::string started = ask("AVOD 1 0 130 2 1 0");
  ASSERT_EQ(started.substr(0, 4), "208 ") << started;
  EXPECT_NE(started.find(" Success to start the nimb!"), std::string::npos);
  ASSERT_TRUE(rig::WaitUntil([&] { return ServingSlot() >= 0; }, kDeadline)) << Log();
  EXPECT_EQ(ask("AVOD 1 0"), "400 Nimb already started by others!\r\n");
  const int32_t restarted = ServingSlot();
  EXPECT_EQ(ask("DNUM 0"), "200 success done!\r\n");
  EXPECT_TRUE(rig::WaitUntil([&] { return node_->WorkSlot(restarted).busy.load() == 0; }, kDeadline))
      << "the work thread kept serving a removed file";
  EXPECT_EQ(ask("LVOD 0"), "450 Current slot is not ready\r\n");
  EXPECT_EQ(ask("DNUM 200"), "420 200\r\n");
}


// More different files, fetched one after another, than the node has work
// threads: each thread is given back once its transfer core has had no data
// session for the idle time, so every file is served and arrives whole.
TEST_F(NimbDownloadRig, WorkThreadsAreGivenBackAndServeMoreFilesThanTheyAre) {
  constexpr int kSlots = 10;  // the smallest pool the settings allow
  constexpr int kFiles = kSlots + 1;
  MakeRig(2);
  ASSERT_TRUE(data_.Ok());
  std::vector<std::string> paths, links;
  std::string list = "\n";
  for (int i = 0; i < kFiles; ++i) {
    const int64_t bytes = zt_rig::kMiB / 2 + 4099 * i;
    paths.push_back(data_.Folder("served") + "file" + std::to_string(i) + ".bin");
    ASSERT_TRUE(zt_rig::MakeFile(paths.back(), bytes, 40 + i));
    links.push_back(zt_host::MakeSeedFiles(paths.back()));
    ASSERT_FALSE(links.back().empty());
    NimbListLine line;
    line.size = bytes;
    line.path = paths.back();
    line.link = links.back();
    list += line.Encode();
  }
  std::ofstream(home_ / "nimb8.txt") << list;
  WriteConfig("Zt_Basicportnum=" + std::to_string(kWorkBasePort) + "\nZt_MaxStartTask=" + std::to_string(kSlots) +
                  "\nZt_ThreadPoolMaximum=9\nZt_ThreadPoolMinimum=2\nLogNimb=7\n",
              "", "AcceptPeerType=1\n");
  WriteAccounts(kAdminName, kAdminPass);
  char error[kServiceErrorBytes] = {};
  ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
  ASSERT_EQ(node_->WorkSlotCount(), kSlots);
  Jq_WinMapFile reader;
  const NimbStatusBlock* block = ReadStatusBlock(reader);
  ASSERT_NE(block, nullptr) << "no status block";

  const std::string node = rig::NetRig::Ipv4Text(kNode);
  // Asks the node for file i and downloads it from the port it reports.
  auto fetch = [&](int i) {
    ZtLinkPara para;
    ASSERT_TRUE(SplitZtlText(links[i].c_str(), &para));
    uint16_t port = 0;
    int32_t status = 0;
    uint8_t peer[16] = {};
    // The pool grows by itself; a request that finds no idle thread yet is
    // answered with port 0 and asked again.
    ASSERT_TRUE(rig::WaitUntil(
        [&] {
          rig_->RunIn(kClient, [&] {
            status = StartNimbDownload2(node.c_str(), kPort, false, para.file_size, para.file_name.c_str(),
                                        &para.quick_hash, &para.total_hash, nullptr, peer, &port, 3);
          });
          return status == kNimbDone && port != 0;
        },
        30s))
        << "file " << i << " got no transfer port (status " << status << ")\n" << Log();
    const std::string folder = data_.Folder("get" + std::to_string(i));
    zt_rig::ToolRun get(*rig_, kClient, folder + "log");
    ASSERT_TRUE(get.Start({"get", folder, links[i], zt_rig::EndpointText(kNode, port), "--port",
                           std::to_string(kDownloadPort)}));
    ASSERT_EQ(get.Wait(300s), 0) << "file " << i << " did not arrive: " << get.Log();
    EXPECT_EQ(zt_rig::Compare(paths[i], folder + para.file_name), "") << "file " << i << " is not the served one";
  };
  auto busy = [&] {
    int n = 0;
    for (int32_t i = 0; i < kSlots; ++i) n += node_->WorkSlot(i).busy.load() != 0 ? 1 : 0;
    return n;
  };
  for (int i = 0; i < kSlots; ++i) {
    fetch(i);
    if (HasFatalFailure()) return;
  }
  // Every file was served by a thread of its own; nobody downloads any
  // more (a thread may already have been given back when the downloads
  // took longer than the idle time).
  // The idle time passes on the node's clock: the daemon's next check stops
  // every transfer core that has no data session now.
  TestClock::Advance(int64_t{DaemonThread::kStallLoadSeconds + DaemonThread::kStallCheckSeconds} * 1000);
  ASSERT_TRUE(rig::WaitUntil([&] { return busy() == 0; }, 30s)) << busy() << " threads kept their file\n" << Log();
  FlushLog();
  const std::string log = Log();
  for (int i = 0; i < kSlots; ++i) {
    const std::string line = "nimb task num:" + std::to_string(i) + " for reason of no data session\n";
    EXPECT_NE(log.find(line), std::string::npos) << "not logged: " << line;
  }
  // The freed threads show in the status block: none busy, all waiting.
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        return NimbStatusLoad(block->busy_threads) == 0 && NimbStatusLoad(block->waiting_threads) > 0 &&
               NimbStatusLoad(block->waiting_threads) == NimbStatusLoad(block->active_threads);
      },
      30s))
      << "busy " << NimbStatusLoad(block->busy_threads) << " waiting " << NimbStatusLoad(block->waiting_threads)
      << " active " << NimbStatusLoad(block->active_threads);

  // One more file than there are threads.
  fetch(kSlots);
}


// The transfer cores listen on both families the command port serves: a
// client that asks over the family other than the node's own gets the port
// of a core in its family and downloads from it.
TEST_F(NimbDownloadRig, ClientOfEitherFamilyDownloadsFromACoreOfItsFamily) {
  for (const int protocol : {4, 6}) {
    SCOPED_TRACE("Cmd_ip_protocol=" + std::to_string(protocol));
    ServeFile("Cmd_ip_protocol=" + std::to_string(protocol), 2, 3 * zt_rig::kMiB + 99);
    if (HasFatalFailure()) return;
    const bool client_ipv6 = protocol == 4;
    const std::string host = client_ipv6 ? rig::NetRig::Ipv6Text(kNode) : rig::NetRig::Ipv4Text(kNode);
    ZtLinkPara para;
    ASSERT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
    uint16_t port = 0;
    int32_t status = 0;
    uint8_t peer[16] = {};
    rig_->RunIn(kClient, [&] {
      status = StartNimbDownload2(host.c_str(), kPort, client_ipv6, para.file_size, para.file_name.c_str(),
                                  &para.quick_hash, &para.total_hash, nullptr, peer, &port, 3);
    });
    ASSERT_EQ(status, kNimbDone) << Log();
    ASSERT_NE(port, 0) << "no core serves the client's family\n" << Log();
    const int32_t slot = ServingSlot();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(node_->WorkSlot(slot).other_port.load(), port);
    const std::string folder = data_.Folder("get" + std::to_string(protocol));
    const std::string seed = client_ipv6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
    std::vector<std::string> args = {"get", folder, zt_link_, seed, "--port", std::to_string(kDownloadPort)};
    if (client_ipv6) args.push_back("--ipv6");
    zt_rig::ToolRun get(*rig_, kClient, folder + "log");
    ASSERT_TRUE(get.Start(args));
    EXPECT_EQ(get.Wait(300s), 0) << "the download did not complete: " << get.Log();
    EXPECT_EQ(zt_rig::Compare(served_path_, folder + kName), "");
    TearDown();
  }
}

}  // namespace
