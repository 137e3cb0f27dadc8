// The verbs of the command port: their codes, who may use each, and the
// framing of a command line into verb and argument.
#pragma once

#include <cstdint>
#include <string_view>

enum NimbVerb : int32_t {
  kVerbNone = 0,
  kVerbUser = 1,
  kVerbPass = 2,
  kVerbAlog = 3,
  kVerbDump = 4,
  kVerbUlog = 5,
  kVerbPlog = 6,
  kVerbSvod = 7,
  kVerbSpod = 8,
  kVerbAdul = 9,
  kVerbAdmv = 10,
  kVerbInfo = 11,
  kVerbAdop = 12,
  kVerbLvod = 13,
  kVerbQuit = 14,
  kVerbNoop = 15,
  kVerbLkey = 16,
  kVerbAliv = 17,
  kVerbPvod = 18,
  kVerbLssd = 19,
  kVerbDstr = 20,
  kVerbGkey = 21,
  kVerbAvod = 24,
  kVerbAget = 25,
  kVerbFnum = 26,
  kVerbSnum = 27,
  kVerbDnum = 28,
  kVerbUaop = 29,
  kVerbRslg = 31,
  kVerbAban = 32,
  kVerbRadm = 34,
  kVerbVern = 35,
  kVerbVkey = 36,
  kVerbGses = 37,
  kVerbSnap = 38,
  kVerbScnt = 39,
  kVerbRmsg = 40,
  kVerbPmsg = 41,
  kVerbQfnd = 42,
  kVerbChkf = 43,
};

// Who may send a verb. A session that fails an administrator gate is closed
// at once without a reply; the other gates are tested by their verbs.
enum class NimbVerbGate {
  kAny,
  kAdministrator,       // user class administrator and logged in by ALOG or ULOG
  kAdministratorClass,  // user class administrator, however it logged in
  kLoggedIn,            // logged in by ALOG, ULOG or PLOG, no password given
};

// The code of a verb (the whole text, ASCII case ignored); 0 for no verb.
int32_t GetNimbCmdCode(std::string_view verb);
NimbVerbGate GateOfVerb(int32_t code);

inline constexpr size_t kVerbChars = 4;

// One command line: the text up to its first CR or LF. Four characters are
// the verb alone; five are a verb that matches nothing; from six on, the
// fifth character separates (any byte) and the argument is the rest.
struct NimbCommandLine {
  std::string_view verb;
  std::string_view argument;
  bool has_argument = false;
  int32_t code = kVerbNone;

  // False for a line of fewer than four characters.
  bool Decode(std::string_view line);
};
