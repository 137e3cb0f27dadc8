#include "Ztp2p/nimb_command_client.h"

#include <cerrno>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "transfer_formats/nimb_command_lines.h"
#include "text_hashes/zt_text_hash.h"
#include "base/OwnedSocket.h"
#include "base/byte_order.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/socket_errors.h"

namespace ztp2p {

namespace {

constexpr uint32_t kIoWaitMs = 100;
constexpr int kIoWaitsPerTry = 10;
constexpr uint32_t kDownloadConnectWaitMs = 1000;
constexpr uint32_t kLinkConnectWaitMs = 500;
constexpr size_t kLineBytes = 4000;
constexpr size_t kLinkAnswerBytes = 3000;
constexpr int32_t kFileReplyFields = 11;
constexpr int32_t kLinkReplyFields = 11;
constexpr int32_t kGreetingFields = 8;
constexpr uint32_t kMaxCommandPort = 65534;
constexpr char kQuit[] = "QUIT\r\n";
constexpr char kLineEnd[] = "\r\n";
constexpr const char* kDefaultUser = "anonymous";
constexpr const char* kDefaultPassword = "90817263";
// The third login text of an open-network login: the client has no login key.
constexpr const char* kNoLoginKey = "0";

std::mutex g_account_lock;  // guards g_user and g_password; taken by any host thread
std::string g_user = kDefaultUser;
std::string g_password = kDefaultPassword;

bool Aborted(const int32_t* abort) { return abort != nullptr && __atomic_load_n(abort, __ATOMIC_RELAXED) != 0; }

// A connection that is shut down in both directions and closed when the
// call returns, whatever it returns.
class Conversation {
 public:
  ~Conversation() {
    if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
  }
  void Quit() const { SendSocketData(socket.get(), kQuit, static_cast<int>(sizeof kQuit - 1), 0); }

  OwnedSocket socket;
  NimbLineReader reader{INVALID_SOCKET};
};

struct ConnectWaits {
  uint32_t wait_ms;
  int count;               // waits allowed; below 1 fails at once
  bool fail_on_abort_any;  // abort checked after every wait, not only after one that timed out
};

int32_t Connect(Conversation& c, const char* host, uint16_t port, bool ipv6, const ConnectWaits& waits,
                const int32_t* abort) {
  c.socket.Reset(ipv6 ? CreateSocketV6(true) : CreateSocketV4(true));
  if (!c.socket.valid()) return kNimbNoSocket;
  c.reader = NimbLineReader(c.socket.get());
  SetNonBlocking(c.socket.get(), false);
  const int rc = ipv6 ? ConnectSocketV6(c.socket.get(), host, port) : ConnectSocket(c.socket.get(), host, port);
  if (rc == -1 && WSAGetLastError() != WSAEWOULDBLOCK) return kNimbNoSocket;
  if (waits.count < 1) return kNimbNoConnection;
  for (int i = 0; i < waits.count; ++i) {
    bool ready = false;
    if (!WaitWritable(c.socket.get(), ready, waits.wait_ms)) return kNimbWaitFailed;
    if ((waits.fail_on_abort_any || !ready) && Aborted(abort)) return kNimbWaitFailed;
    if (ready) return kNimbDone;
  }
  return kNimbNoConnection;
}

void WritePeerAddress(SOCKET s, bool ipv6, uint8_t* out) {
  if (out == nullptr) return;
  if (ipv6) {
    GetPeerNameV6(s, out);
    return;
  }
  uint32_t address = 0;
  GetPeerNameV4(s, &address, nullptr);
  StoreLe64(out, address);
  StoreLe64(out + 8, 0);
}

// Reads and checks the greeting; its session token in `token`.
int32_t TakeGreeting(Conversation& c, int tries, const int32_t* abort, bool private_form,
                     int64_t* token) {
  std::string line;
  if (c.reader.ReadLine(&line, kLineBytes, tries, kLineEnd, abort) <= 0) return kNimbNoGreeting;
  NimbGreeting greeting;
  if (greeting.Decode(line) < kGreetingFields) {
    c.Quit();
    return kNimbShortGreeting;
  }
  const bool version_ok = private_form ? greeting.version >= 1 : greeting.version == kNimbProtocolVersion;
  if (greeting.code != kNimbGreetingCode || IsNimbContinuationLine(line) ||
      greeting.protocol_number != wire::kNimbProtocolNumber32 || !version_ok) {
    c.Quit();
    return kNimbBadGreeting;
  }
  *token = greeting.session_token;
  return kNimbDone;
}

bool IsSuccessCode(std::string_view line) {
  int32_t code = 0;
  return ReadNimbReplyCode(line, &code) && code >= 200 && code <= 299;
}

// Sends a line and reads its answer, which must be a 2xx line. `not_sent`
// and `refused` are the results when the line or the answer fails.
int32_t Exchange(Conversation& c, const std::string& out, int tries, const int32_t* abort,
                 int32_t not_sent, int32_t refused, std::string* answer) {
  if (!NimbSendAll(c.socket.get(), out.data(), static_cast<int>(out.size()), tries, abort)) return not_sent;
  if (c.reader.ReadLine(answer, kLineBytes, tries, kLineEnd, abort) <= 0) return refused;
  if (!IsSuccessCode(*answer)) {
    c.Quit();
    return refused;
  }
  return kNimbDone;
}

// The request line and its file reply, shared by both downloads.
int32_t RequestFile(Conversation& c, const NimbFileRequest& request, int tries,
                    const int32_t* abort, uint16_t* transfer_port) {
  std::string answer;
  const int32_t answered =
      Exchange(c, request.Encode(), tries, abort, kNimbRequestNotSent, kNimbRequestRefused, &answer);
  if (answered != kNimbDone) return answered;
  NimbFileReply reply;
  if (reply.Decode(answer) < kFileReplyFields) {
    c.Quit();
    return kNimbShortFileAnswer;
  }
  if (reply.command_port < 1 || reply.command_port > kMaxCommandPort || reply.task_index < 0) {
    c.Quit();
    return kNimbBadFileAnswer;
  }
  c.Quit();
  const uint16_t port = static_cast<uint16_t>(reply.transfer_port);
  if (transfer_port != nullptr) *transfer_port = port;
  return port != 0 ? kNimbDone : kNimbNoPort;
}

NimbFileRequest MakeRequest(int64_t token, int64_t file_size, const char* file_name, const ZtHash3* quick,
                            const ZtHash3* total) {
  NimbFileRequest request;
  request.tick = NimbRequestTick(GetTickCount());
  request.size = file_size;
  request.name = file_name;
  request.name_hash = HashStringNoCase(request.name);
  request.quick = *quick;
  request.total = *total;
  request.check = NimbRequestCheckWord(token, request.tick, request.name_hash, file_size);
  return request;
}

// Connects for a download and takes the greeting; the session token in
// `token`.
int32_t OpenForDownload(Conversation& c, const char* host, uint16_t port, bool ipv6,
                        uint8_t* peer_address, const int32_t* abort, int tries, bool private_form, int64_t* token) {
  const int32_t connected = Connect(c, host, port, ipv6, {kDownloadConnectWaitMs, tries, false}, abort);
  if (connected != kNimbDone) return connected;
  WritePeerAddress(c.socket.get(), ipv6, peer_address);
  return TakeGreeting(c, tries, abort, private_form, token);
}

bool ArgumentsMissing(const char* host, const char* file_name, const ZtHash3* quick, const ZtHash3* total) {
  return host == nullptr || file_name == nullptr || quick == nullptr || total == nullptr;
}

}  // namespace

void SetNimbLoginAccount(std::string_view user, std::string_view password) {
  std::lock_guard<std::mutex> hold(g_account_lock);
  g_user.assign(user.substr(0, kNimbLoginTextMaxBytes));
  g_password.assign(password.substr(0, kNimbLoginTextMaxBytes));
}

void GetNimbLoginAccount(std::string* user, std::string* password) {
  std::lock_guard<std::mutex> hold(g_account_lock);
  *user = g_user;
  *password = g_password;
}

bool NimbSendAll(SOCKET s, const char* data, int length, int tries, const int32_t* abort) {
  if (data == nullptr || length <= 0) return false;
  int sent = 0;
  for (int attempt = 1;; ++attempt) {
    bool ready = false;
    if (!WaitWritable(s, ready, kIoWaitMs)) return false;
    if (ready) {
      const int n = SendSocketData(s, data + sent, length - sent, 0);
      if (n < 0) return false;  // a would-block send reads as 0 and is tried again
      sent += n;
      if (sent == length) return true;
    }
    if (attempt > (tries + 1) * kIoWaitsPerTry || Aborted(abort)) return false;
  }
}

int NimbLineReader::ReadLine(std::string* line, size_t size, int tries, std::string_view terminator,
                             const int32_t* abort) {
  if (line == nullptr || size == 0 || terminator.empty()) return kBadArguments;
  line->clear();
  char chunk[kLineBytes];
  for (int attempt = 1;; ++attempt) {
    const size_t end = held_.find(terminator);
    if (end != std::string::npos && end + terminator.size() <= size) {
      line->assign(held_, 0, end + terminator.size());
      held_.erase(0, end + terminator.size());
      return static_cast<int>(line->size());
    }
    if (held_.size() >= size) return kFull;
    if (Aborted(abort)) return kAborted;
    bool ready = false;
    if (!WaitReadable(socket_, ready, kIoWaitMs)) return kWaitFailed;
    if (ready) {
      const size_t room = std::min(sizeof chunk, size - held_.size());
      const int n = RecvSocketData(socket_, chunk, static_cast<int>(room), 0);
      if (n < 0) return kClosed;
      held_.append(chunk, static_cast<size_t>(n));
    }
    if (attempt > (tries + 1) * kIoWaitsPerTry) return kClosed;
  }
}

int32_t StartNimbDownload2(const char* host, uint16_t port, bool ipv6, int64_t file_size, const char* file_name,
                           const ZtHash3* quick, const ZtHash3* total, const int32_t* abort, uint8_t* peer_address,
                           uint16_t* transfer_port, int tries) {
  if (ArgumentsMissing(host, file_name, quick, total)) return kNimbNoSocket;
  Conversation c;
  int64_t token = 0;
  const int32_t opened = OpenForDownload(c, host, port, ipv6, peer_address, abort, tries, false, &token);
  if (opened != kNimbDone) return opened;
  std::string user, password, answer;
  GetNimbLoginAccount(&user, &password);
  NimbUlogLine login;
  login.token = MakeNimbLoginToken(user, password, kNoLoginKey, token, GetTickCount());
  const int32_t logged_in =
      Exchange(c, login.Encode(), tries, abort, kNimbLoginFailed, kNimbLoginFailed, &answer);
  if (logged_in != kNimbDone) return logged_in;
  return RequestFile(c, MakeRequest(token, file_size, file_name, quick, total), tries, abort, transfer_port);
}

int32_t StartPrivateNimbDownload2(const char* host, uint16_t port, bool ipv6, int64_t file_size,
                                  const char* file_name, const ZtHash3* quick, const ZtHash3* total,
                                  const uint64_t login_words[4], const uint64_t transfer_key[4],
                                  int64_t user_number, uint16_t* transfer_port, uint8_t* peer_address,
                                  const int32_t* abort, int tries) {
  if (ArgumentsMissing(host, file_name, quick, total) || login_words == nullptr || transfer_key == nullptr)
    return kNimbNoSocket;
  Conversation c;
  int64_t token = 0;
  const int32_t opened = OpenForDownload(c, host, port, ipv6, peer_address, abort, tries, true, &token);
  if (opened != kNimbDone) return opened;
  NimbPlogLine login;
  login.value = GetTickCount() + static_cast<uint64_t>(getpid()) * wire::kNimbPrivateLoginMultiplier64;
  login.user_id = user_number;
  for (int i = 0; i < 4; ++i) login.login_words[i] = login_words[i];
  login.check = NimbPrivateLoginCheck(login.value, transfer_key);
  login.proof = NimbPrivateProofText(login.value, transfer_key);
  std::string answer;
  const int32_t logged_in =
      Exchange(c, login.Encode(), tries, abort, kNimbLoginFailed, kNimbLoginFailed, &answer);
  if (logged_in != kNimbDone) return logged_in;
  NimbFileRequest request = MakeRequest(token, file_size, file_name, quick, total);
  request.private_form = true;
  request.check = NimbPrivateRequestCheckWord(request.check, transfer_key);
  return RequestFile(c, request, tries, abort, transfer_port);
}

int32_t TranslateSimpleNimbUlr2(const char* host, uint16_t port, bool ipv6, int64_t file_size, uint64_t word1,
                                uint64_t word2, const char* file_name, ZtHash3* quick, ZtHash3* total,
                                int64_t* size_out, const int32_t* abort, int tries) {
  if (host == nullptr || file_name == nullptr) return kNimbNoSocket;
  Conversation c;
  const int32_t connected = Connect(c, host, port, ipv6, {kLinkConnectWaitMs, 2 * tries + 1, true}, abort);
  if (connected != kNimbDone) return connected;
  int64_t token = 0;
  const int32_t greeted = TakeGreeting(c, tries, abort, false, &token);
  if (greeted != kNimbDone) return greeted;
  NimbLinkRequest request;
  request.size = file_size;
  request.quick_xor = word1;
  request.total_word = word2;
  request.name = file_name;
  request.name_hash = HashStringNoCase(request.name);
  const std::string out = request.Encode();
  if (!NimbSendAll(c.socket.get(), out.data(), static_cast<int>(out.size()), tries, abort)) return kNimbLoginFailed;
  std::string answer;
  if (c.reader.ReadLine(&answer, kLinkAnswerBytes, tries, kLineEnd, abort) <= 0 || Aborted(abort))
    return kNimbRequestNotSent;
  NimbLinkValuesReply reply;
  const int fields = reply.Decode(answer);
  if (quick != nullptr) *quick = reply.quick;
  if (total != nullptr) *total = reply.total;
  if (fields < kLinkReplyFields) {
    c.Quit();
    return kNimbShortLinkAnswer;
  }
  if (IsNimbContinuationLine(answer) || reply.code != kNimbLinkValuesCode || reply.name_hash != request.name_hash) {
    c.Quit();
    return kNimbRequestRefused;
  }
  // The node matched the file by this size; its answer carries the link's
  // reserved number in the place a size would take.
  if (size_out != nullptr) *size_out = file_size;
  c.Quit();
  return reply.served >= 0 ? kNimbDone : kNimbNoPort;
}

}  // namespace ztp2p
