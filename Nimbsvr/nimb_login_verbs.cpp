// The login verbs of the command protocol: USER and PASS, ALOG, ULOG,
// PLOG, LKEY, and NOOP.
#include <cstring>
#include <strings.h>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/nimb_accounts.h"
#include "Nimbsvr/nimb_lines.h"
#include "Nimbsvr/nimb_verbs.h"
#include "transfer_formats/nimb_command_lines.h"
#include "base/alog_credential.h"
#include "base/text_format.h"

namespace {

constexpr size_t kMinAlogArgument = 6;
constexpr size_t kMinUlogArgument = 16;
constexpr size_t kMinUlogToken = 14;
constexpr size_t kMinPlogArgument = 7;
// A login key counts for ULOG and LKEY from this length on.
constexpr size_t kMinLoginKey = 2;

// A USER or PASS argument: 1 to 32 characters that pass IsValidLoginText.
bool IsLoginField(const NimbCommandLine& c) {
  return c.has_argument && !c.argument.empty() && c.argument.size() <= kSessionTextBytes - 1 &&
         IsValidLoginText(c.argument);
}

void StoreText(char (&field)[kSessionTextBytes], std::string_view text) {
  const size_t n = std::min(text.size(), kSessionTextBytes - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string_view TextOf(const char (&field)[kSessionTextBytes]) {
  return std::string_view(field, strnlen(field, kSessionTextBytes));
}

// The text begins with the key, ASCII case ignored.
bool StartsWithKey(std::string_view text, std::string_view key) {
  return text.size() >= key.size() && strncasecmp(text.data(), key.data(), key.size()) == 0;
}

}  // namespace

void NimbCmdProtocol::OnUser(CmdSession& s, const NimbCommandLine& c) {
  if (!IsLoginField(c)) return Close(s);
  StoreText(s.user_name, c.argument);
  Reply(s, nimb_reply::kUsernameOk);
}

void NimbCmdProtocol::OnPass(CmdSession& s, const NimbCommandLine& c) {
  if (!IsLoginField(c)) return Close(s);
  s.flags |= kSessionPasswordGiven;
  StoreText(s.password, c.argument);
  if (s.user_name[0] == '\0') return Close(s);
  switch (JudgeLogin(s, TextOf(s.user_name), TextOf(s.password))) {
    case kAccountAdministrator:
      s.user_class = kUserAdministrator;
      s.flags |= kSessionLoginKeyOk;
      LogAdministrator(s, "ftp");
      return Reply(s, nimb_reply::kPasswordAdministrator);
    case kAccountWrongPassword:
      return ReplyAndClose(s, nimb_reply::kLoginFailed);
    default:  // the guest, or a name the node does not know
      s.user_class = kUserGuest;
      Reply(s, nimb_reply::kPasswordGuest);
      return ApplyAddressLimit(s);
  }
}

void NimbCmdProtocol::OnAlog(CmdSession& s, const NimbCommandLine& c) {
  AlogLoginLine line;
  if (!c.has_argument || c.argument.size() < kMinAlogArgument || !AlogLoginLine::Decode(c.argument, line))
    return Close(s);
  std::string user, password;
  if (!DecodeAlogCredential(line.user_field, user, line.time) ||
      !DecodeAlogCredential(line.password_field, password, line.time))
    return Close(s);
  if (!IsAdministratorName(user) || password.empty()) return LoginFailed(s, nimb_reply::kAdminLoginFailed);
  if (JudgeLogin(s, user, password) != kAccountAdministrator) return ReplyAndClose(s, nimb_reply::kAdminLoginFailed);
  StoreText(s.user_name, user);
  StoreText(s.password, password);
  s.flags |= kSessionLoginKeyOk | kSessionLoggedIn;
  s.user_class = kUserAdministrator;
  LogAdministrator(s, "frc");
  NimbAlogReply reply;
  reply.slot = s.slot_index;
  reply.serial = s.serial_number;
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnUlog(CmdSession& s, const NimbCommandLine& c) {
  ztp2p::NimbUlogLine line;
  if (!c.has_argument || c.argument.size() < kMinUlogArgument || !line.DecodeArgument(c.argument) ||
      line.token.size() < kMinUlogToken)
    return Close(s);
  ztp2p::NimbLoginTexts texts;
  if (!ztp2p::DecodeUlogCredentials(line.token, s.connect_time, &texts)) return Close(s);
  const std::string& key = config_.server.Nimb_antileechkey;
  if (key.size() < kMinLoginKey || StartsWithKey(texts.key, key)) s.flags |= kSessionLoginKeyOk;
  if (!IsValidLoginText(texts.user) || !IsValidLoginText(texts.password)) return Close(s);
  StoreText(s.user_name, texts.user);
  StoreText(s.password, texts.password);
  switch (JudgeLogin(s, texts.user, texts.password)) {
    case kAccountAdministrator:
      s.flags |= kSessionLoggedIn;
      s.user_class = kUserAdministrator;
      s.flags |= kSessionLoginKeyOk;
      LogAdministrator(s, "nimb");
      return Reply(s, nimb_reply::kTokenAdministrator);
    case kAccountWrongPassword:
      return ReplyAndClose(s, nimb_reply::kLoginFailed);
    default:
      s.flags |= kSessionLoggedIn;
      s.user_class = kUserGuest;
      Reply(s, nimb_reply::kTokenGuest);
      return ApplyAddressLimit(s);
  }
}

void NimbCmdProtocol::OnPlog(CmdSession& s, const NimbCommandLine& c) {
  ztp2p::NimbPlogLine line;
  if (!c.has_argument || c.argument.size() < kMinPlogArgument || !line.DecodeArgument(c.argument))
    return Close(s);
  const DerivedNetworkKeys& keys = config_.derived;
  if (login_guard_.Refuses(s.peer, env_.now())) return LoginFailed(s, {});
  const bool words_match = std::memcmp(line.login_words, keys.session_block, sizeof line.login_words) == 0;
  if (!words_match || line.check != ztp2p::NimbPrivateLoginCheck(line.value, keys.transfer_key) ||
      line.proof != ztp2p::NimbPrivateProofText(line.value, keys.transfer_key))
    return LoginFailed(s, {});
  login_guard_.Succeeded(s.peer, env_.now());
  s.flags |= kSessionLoginKeyOk | kSessionLoggedIn;
  // A user id can never make a session an administrator's.
  s.user_class = line.user_id == kUserAdministrator ? kUserGuest : line.user_id;
  s.credit_value = line.credit;
  s.share_value = line.share;
  s.upload_value = line.upload;
  Reply(s, nimb_reply::kPrivateGuest);
  ApplyAddressLimit(s);
}

void NimbCmdProtocol::OnLkey(CmdSession& s, const NimbCommandLine& c) {
  const std::string& key = config_.server.Nimb_antileechkey;
  if (key.size() < kMinLoginKey) {
    s.flags |= kSessionLoginKeyOk;
    return Reply(s, nimb_reply::kNoLoginKey);
  }
  if (!c.has_argument) return Close(s);
  if (!StartsWithKey(c.argument, key)) return ReplyAndClose(s, nimb_reply::kLoginKeyFailed);
  s.flags |= kSessionLoginKeyOk;
  Reply(s, nimb_reply::kLoginKeyOk);
}

void NimbCmdProtocol::OnNoop(CmdSession& s) {
  if (s.user_class != kUserAdministrator) return Close(s);
  Reply(s, nimb_reply::kCommandOk);
}
