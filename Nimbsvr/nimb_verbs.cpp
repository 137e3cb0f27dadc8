#include "Nimbsvr/nimb_verbs.h"

#include <strings.h>

namespace {

struct VerbEntry {
  const char* text;
  int32_t code;
  NimbVerbGate gate;
};

constexpr NimbVerbGate kAny = NimbVerbGate::kAny;
constexpr NimbVerbGate kAdmin = NimbVerbGate::kAdministrator;

constexpr VerbEntry kVerbs[] = {
    {"USER", kVerbUser, kAny},  {"PASS", kVerbPass, kAny},   {"ALOG", kVerbAlog, kAny},
    {"DUMP", kVerbDump, kAdmin}, {"ULOG", kVerbUlog, kAny},  {"PLOG", kVerbPlog, kAny},
    {"SVOD", kVerbSvod, NimbVerbGate::kLoggedIn},            {"SPOD", kVerbSpod, NimbVerbGate::kLoggedIn},
    {"ADUL", kVerbAdul, kAny},  {"ADMV", kVerbAdmv, kAny},   {"INFO", kVerbInfo, kAdmin},
    {"ADOP", kVerbAdop, kAdmin}, {"LVOD", kVerbLvod, kAdmin}, {"QUIT", kVerbQuit, kAny},
    {"NOOP", kVerbNoop, NimbVerbGate::kAdministratorClass},  {"LKEY", kVerbLkey, kAny},
    {"ALIV", kVerbAliv, kAny},  {"PVOD", kVerbPvod, kAny},   {"LSSD", kVerbLssd, NimbVerbGate::kLoggedIn},
    {"DSTR", kVerbDstr, kAny},  {"GKEY", kVerbGkey, kAny},   {"AVOD", kVerbAvod, kAdmin},
    {"AGET", kVerbAget, kAdmin}, {"FNUM", kVerbFnum, kAdmin}, {"SNUM", kVerbSnum, kAdmin},
    {"DNUM", kVerbDnum, kAdmin}, {"UAOP", kVerbUaop, kAdmin}, {"RSLG", kVerbRslg, kAdmin},
    {"ABAN", kVerbAban, kAdmin}, {"RADM", kVerbRadm, kAdmin}, {"VERN", kVerbVern, kAny},
    {"VKEY", kVerbVkey, kAdmin}, {"GSES", kVerbGses, kAdmin}, {"SNAP", kVerbSnap, kAdmin},
    {"SCNT", kVerbScnt, kAdmin}, {"RMSG", kVerbRmsg, kAdmin}, {"PMSG", kVerbPmsg, kAdmin},
    {"QFND", kVerbQfnd, kAdmin}, {"CHKF", kVerbChkf, kAdmin},
};

const VerbEntry* FindVerb(int32_t code) {
  for (const VerbEntry& v : kVerbs) {
    if (v.code == code) return &v;
  }
  return nullptr;
}

}  // namespace

int32_t GetNimbCmdCode(std::string_view verb) {
  if (verb.size() != kVerbChars) return kVerbNone;
  for (const VerbEntry& v : kVerbs) {
    if (strncasecmp(v.text, verb.data(), kVerbChars) == 0) return v.code;
  }
  return kVerbNone;
}

NimbVerbGate GateOfVerb(int32_t code) {
  const VerbEntry* v = FindVerb(code);
  return v == nullptr ? NimbVerbGate::kAny : v->gate;
}

bool NimbCommandLine::Decode(std::string_view line) {
  const size_t end = line.find_first_of("\r\n");
  if (end != line.npos) line = line.substr(0, end);
  if (line.size() < kVerbChars) return false;
  has_argument = line.size() > kVerbChars + 1;
  verb = line.size() == kVerbChars + 1 ? line : line.substr(0, kVerbChars);
  argument = has_argument ? line.substr(kVerbChars + 1) : std::string_view();
  code = GetNimbCmdCode(verb);
  return true;
}
