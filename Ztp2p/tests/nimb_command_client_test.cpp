// The command-port client against a scripted port on 127.0.0.1: what it
// sends, and what it makes of each kind of answer. (Against a real serving
// node it runs in the node's own tests.)
#include "Ztp2p/nimb_command_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "transfer_formats/nimb_command_lines.h"
#include "text_hashes/zt_text_hash.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"

namespace {

using namespace ztp2p;

const std::string kGreeting = "218 2 47193028 1700000000 150 0 1 0 0 0 0 *Nimb server ready!\r\n";
const ZtHash3 kQuick{{1, 2, 3}};
const ZtHash3 kTotal{{4, 5, 6}};

// One connection's script: the first entry is sent at once, each further
// one after a line came in; afterwards the port reads until the client
// closes. What the client sent is kept line by line.
class ScriptedPort {
 public:
  explicit ScriptedPort(std::vector<std::string> script) : script_(std::move(script)) {
    listener_.Reset(CreateSocketV4(true));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPort() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // The lines the client sent (joins the serving thread first).
  const std::vector<std::string>& Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    OwnedSocket s(accept(listener_.get(), nullptr, nullptr));
    if (!s.valid()) return;
    std::string held;
    size_t next = 0;
    char chunk[4096];
    for (;;) {
      if (next < script_.size() && (next == 0 || received_.size() >= next)) {
        const std::string& out = script_[next++];
        send(s.get(), out.data(), out.size(), MSG_NOSIGNAL);
        continue;
      }
      const ssize_t n = recv(s.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      held.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = held.find("\r\n")) != std::string::npos; held.erase(0, end + 2))
        received_.push_back(held.substr(0, end));
    }
  }

  OwnedSocket listener_;
  uint16_t port_ = 0;
  std::vector<std::string> script_;
  std::vector<std::string> received_;
  std::thread thread_;
};

int32_t Download(ScriptedPort& port, uint16_t* transfer_port, int tries = 3, const int32_t* abort = nullptr) {
  uint8_t peer[16] = {};
  return StartNimbDownload2("127.0.0.1", port.port(), false, 1048576, "movie.bin", &kQuick, &kTotal, abort, peer,
                            transfer_port, tries);
}

TEST(NimbCommandClient, DownloadAnswersTable) {
  struct Case {
    const char* what;
    std::vector<std::string> script;
    int32_t status;
    uint16_t port;
  };
  const std::string guest = "280 Login as guest!\r\n";
  const Case cases[] = {
      {"served", {kGreeting, guest, "202 28 3 0 0 0 0 0 -1 47000 4\r\n"}, kNimbDone, 47000},
      {"no transfer core", {kGreeting, guest, "200 28 3 0 0 0 0 0 -1 0 4\r\n"}, kNimbNoPort, 0},
      {"greeting and login answer in one segment", {kGreeting + guest, "200 28 3 0 0 0 0 0 -1 47001 4\r\n"},
       kNimbDone, 47001},
      {"continuation greeting", {"218-2 47193028 1700000000 150 0 1 0 0 0 0 *x\r\n"}, kNimbBadGreeting, 0},
      {"version 3", {"218 3 47193028 1700000000 150 0 1 0 0 0 0 *x\r\n"}, kNimbBadGreeting, 0},
      {"not a serving node", {"218 2 12345678 1700000000 150 0 1 0 0 0 0 *x\r\n"}, kNimbBadGreeting, 0},
      {"short greeting", {"218 2 47193028 1700000000\r\n"}, kNimbShortGreeting, 0},
      {"login refused", {kGreeting, "500 Login failed!\r\n"}, kNimbLoginFailed, 0},
      {"anti-leech key", {kGreeting, guest, "485 Anti-leech key failed!\r\n"}, kNimbRequestRefused, 0},
      {"short answer", {kGreeting, guest, "200 28 3 0\r\n"}, kNimbShortFileAnswer, 0},
      {"command port 0", {kGreeting, guest, "200 0 3 0 0 0 0 0 -1 47000 4\r\n"}, kNimbBadFileAnswer, 0},
      {"command port 65535", {kGreeting, guest, "200 65535 3 0 0 0 0 0 -1 47000 4\r\n"}, kNimbBadFileAnswer, 0},
      {"negative table index", {kGreeting, guest, "200 28 -1 0 0 0 0 0 -1 47000 4\r\n"}, kNimbBadFileAnswer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPort port(c.script);
    ASSERT_NE(port.port(), 0);
    uint16_t transfer = 7;
    EXPECT_EQ(Download(port, &transfer), c.status);
    if (c.status >= 0) {
      EXPECT_EQ(transfer, c.port);
    }
    const std::vector<std::string>& sent = port.Received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "QUIT") << "the conversation did not end with QUIT";
    if (c.status == kNimbDone) {
      ASSERT_EQ(sent.size(), 3u);
      NimbUlogLine login;
      ASSERT_TRUE(login.DecodeArgument(sent[0].substr(5)));
      NimbLoginTexts texts;
      ASSERT_TRUE(DecodeUlogCredentials(login.token, 1700000000, &texts));
      EXPECT_EQ(texts.user, "anonymous");
      EXPECT_EQ(texts.password, "90817263");
      EXPECT_EQ(texts.key, "0");
      NimbFileRequest request;
      ASSERT_EQ(sent[1].substr(0, 5), "SVOD ");
      ASSERT_TRUE(request.DecodeArgument(sent[1].substr(5)));
      EXPECT_EQ(request.name, "movie.bin");
      EXPECT_EQ(request.quick, kQuick);
      EXPECT_EQ(request.check,
                NimbRequestCheckWord(1700000000, request.tick, HashStringNoCase("movie.bin"), 1048576));
    }
  }
}

TEST(NimbCommandClient, NoTriesAndAbortEndAtOnce) {
  ScriptedPort silent({});
  uint16_t transfer = 0;
  EXPECT_EQ(Download(silent, &transfer, 0), kNimbNoConnection);
  ScriptedPort greeting_never_read({kGreeting});
  const int32_t abort = 1;
  EXPECT_EQ(Download(greeting_never_read, &transfer, 3, &abort), kNimbNoGreeting);
}

TEST(NimbCommandClient, PrivateDownloadProvesTheKeys) {
  const uint64_t login_words[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  const uint64_t transfer_key[4] = {0xB1, 0xB2, 0xB3, 0xB4};
  // A private node of an older protocol version is still taken.
  ScriptedPort port({"218 1 47193028 1700000000 150 0 1 0 0 0 0 *Nimb server ready!\r\n", "200 Login as guest!\r\n",
                     "202 28 1 0 0 0 0 0 -1 47002 4\r\n"});
  uint16_t transfer = 0;
  EXPECT_EQ(StartPrivateNimbDownload2("127.0.0.1", port.port(), false, 1048576, "movie.bin", &kQuick, &kTotal,
                                      login_words, transfer_key, 77, &transfer, nullptr, nullptr, 3),
            kNimbDone);
  EXPECT_EQ(transfer, 47002);
  const std::vector<std::string>& sent = port.Received();
  ASSERT_EQ(sent.size(), 3u);
  NimbPlogLine login;
  ASSERT_TRUE(login.DecodeArgument(sent[0].substr(5)));
  EXPECT_EQ(login.user_id, 77);
  EXPECT_EQ(login.login_words[2], 0xA3u);
  EXPECT_EQ(login.check, NimbPrivateLoginCheck(login.value, transfer_key));
  EXPECT_EQ(login.proof, NimbPrivateProofText(login.value, transfer_key));
  NimbFileRequest request;
  ASSERT_EQ(sent[1].substr(0, 5), "SPOD ");
  ASSERT_TRUE(request.DecodeArgument(sent[1].substr(5)));
  const uint64_t open = NimbRequestCheckWord(1700000000, request.tick, request.name_hash, 1048576);
  EXPECT_EQ(request.check, NimbPrivateRequestCheckWord(open, transfer_key));
}

TEST(NimbCommandClient, LinkTranslationTable) {
  const uint64_t name_hash = HashStringNoCase("movie.bin");
  char good[200];
  std::snprintf(good, sizeof good, "288 4 0 %llX 0 1 2 3 4 5 6\r\n", static_cast<unsigned long long>(name_hash));
  struct Case {
    const char* what;
    std::string answer;
    int32_t status;
  };
  const Case cases[] = {
      {"served", good, kNimbDone},
      {"code 200", "200" + std::string(good + 3), kNimbRequestRefused},
      {"another name hash", "288 4 0 1234 0 1 2 3 4 5 6\r\n", kNimbRequestRefused},
      {"short", "288 4 0 1234 0 1 2\r\n", kNimbShortLinkAnswer},
      {"continuation", "288-" + std::string(good + 4), kNimbRequestRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPort port({kGreeting, c.answer});
    ZtHash3 quick{}, total{};
    int64_t size = 0;
    EXPECT_EQ(TranslateSimpleNimbUlr2("127.0.0.1", port.port(), false, 1048576, 0x1, 0x6, "movie.bin", &quick, &total,
                                      &size, nullptr, 3),
              c.status);
    const std::vector<std::string>& sent = port.Received();
    ASSERT_GE(sent.size(), 2u);
    char dstr[200];
    std::snprintf(dstr, sizeof dstr, "DSTR 1 1048576 1 6 %llX *movie.bin", static_cast<unsigned long long>(name_hash));
    EXPECT_EQ(sent[0], dstr);
    if (c.status == kNimbDone) {
      EXPECT_EQ(quick, (ZtHash3{{1, 2, 3}}));
      EXPECT_EQ(total, (ZtHash3{{4, 5, 6}}));
      EXPECT_EQ(size, 1048576);
    }
  }
}

TEST(NimbCommandClient, LineReaderKeepsWhatFollowsTheFirstLine) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  OwnedSocket a(pair[0]), b(pair[1]);
  const std::string two = "first\r\nsecond\r\nhal";
  ASSERT_EQ(send(b.get(), two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  NimbLineReader reader(a.get());
  std::string line;
  EXPECT_EQ(reader.ReadLine(&line, 4000, 1, "\r\n", nullptr), 7);
  EXPECT_EQ(line, "first\r\n");
  EXPECT_EQ(reader.ReadLine(&line, 4000, 1, "\r\n", nullptr), 8);
  EXPECT_EQ(line, "second\r\n");
  EXPECT_EQ(reader.ReadLine(&line, 3, 1, "\r\n", nullptr), NimbLineReader::kFull);
  b.Reset();
  EXPECT_EQ(reader.ReadLine(&line, 4000, 1, "\r\n", nullptr), NimbLineReader::kClosed);
}

}  // namespace
