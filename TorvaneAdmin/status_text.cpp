#include "TorvaneAdmin/status_text.h"

#include <ctime>

#include "TorvaneAdmin/status_format.h"
#include "base/AuthStatusBlock.h"
#include "base/KX_IniRW.h"
#include "base/NimbStatusBlock.h"

namespace {

constexpr const char* kFormatSection = "Service_output_string";
// A language value shorter than this keeps the built-in format.
constexpr size_t kMinReplacementBytes = 6;
constexpr const char* kMapFailed = "Failed to open process map file\r\n";

// The format of a line: the built-in one, or the language file's when it is
// long enough and takes the same values.
std::string LineFormat(const KX_IniRW* language, const char* key, const std::string& builtin, bool append_crlf) {
  if (language == nullptr || key == nullptr) return builtin;
  const char* value = language->GetString(kFormatSection, key);
  if (value == nullptr) return builtin;
  while (*value == ' ' || *value == '\t') ++value;
  std::string replacement = value;
  if (replacement.size() < kMinReplacementBytes) return builtin;
  if (append_crlf) replacement += "\r\n";
  return SameConversions(replacement, builtin) ? replacement : builtin;
}

void AddLine(std::string* text, const KX_IniRW* language, const char* key, const std::string& builtin,
             const std::vector<FormatValue>& values) {
  *text += FormatStatusLine(LineFormat(language, key, builtin, true), values, kStatusLineMaxBytes);
}

std::string Ended(std::string text) {
  if (text.size() > kStatusTextMaxBytes) text.resize(kStatusTextMaxBytes);
  return text + "\r\n\r\n";
}

std::string Header(int32_t state, const char* name) {
  if (state <= 0) return std::string(name) + " not installed\r\n";
  if (state == 1) return std::string(name) + " not started\r\n";
  return std::string(name) + " already started\r\n";
}

// The failure line of a block that cannot be used, and why.
std::string Unreadable(const std::string& why) { return kMapFailed + why + "\r\n"; }

std::vector<FormatValue> TimeValues(int64_t seconds) {
  const LocalTimeFields t = ToLocalTimeFields(seconds);
  return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

void AddNimbFigures(std::string* text, const std::vector<int64_t>& w, const KX_IniRW* language) {
  *text += FormatStatusLine("Service ready, nimb torvane core run in %s mode\r\n",
                            {std::string(w[26] != 0 ? "Private" : "Open")}, kStatusLineMaxBytes);
  AddLine(text, language, "output_nimbversion", "Nimb program version:%d.%02d [%s]\r\n",
          {w[0] / 100, w[0] % 100, std::string(w[1] != 0 ? "X64" : "X86")});
  AddLine(text, language, "output_nimbtime", "Service start time:%d-%d-%d %02d:%02d:%02d\r\n", TimeValues(w[2]));
  AddLine(text, language, "output_nimbtorvane",
          "Torvane core connect times:%I64d , online:%I64d , maximum user:%I64d , Jfile channel:%I64d ,total "
          "download request:%I64d\r\n",
          {w[43], w[44], w[42], w[41], w[45]});
  *text += FormatStatusLine("physical memory %dMB[%I64d] virtual memory %dMB[%I64d]\r\n",
                            {w[38] / 1048576, w[38], w[39] / 1048576, w[39]}, kStatusLineMaxBytes);
  AddLine(text, language, "output_nimbtcp",
          "TCP list:%I64d Maximum nimb files:%I64d Maximum nimb threads:%I64d IP protocol:%s\r\n",
          {w[10], w[11], w[12], std::string(w[13] == 6 ? "IPV6" : "IPV4")});
  AddLine(text, language, "output_nimbcmd",
          "Service command count: all:%I64d fail:%I64d [%I64d:%I64d] connections:%I64d total:%I64d\r\n",
          {w[20], w[21], w[22], w[23], w[24], w[25]});
  AddLine(text, language, "output_nimbthread",
          "Seed thread: active thread:%I64d busy thread:%I64d waiting thread:%I64d active nimb files:%I64d\r\n",
          {w[30], w[31], w[32], w[33]});
  AddLine(text, language, "output_nimbdns",
          "Nimb DNS: sub site:%I64d success:%I64d nimb request:%I64d external seeds:%I64d Upload[zt]:%I64d\r\n",
          {w[34], w[35], w[36], w[37], w[98]});
}

// Word at byte offset `offset`.
int64_t At(const std::vector<int64_t>& w, size_t offset) { return w[offset / 8]; }

void AddAuthFigures(std::string* text, const std::vector<int64_t>& w, const KX_IniRW* language) {
  const int64_t v = At(w, 8);
  *text += FormatStatusLine(LineFormat(language, "output_authversion", "Torvane auth service version:%d.%02d [%s]",
                                       false),
                            {(v % 10000) / 100, (v % 10000) % 100, std::string(v < 10001 ? "X86" : "X64")},
                            kStatusLineMaxBytes) +
           "\r\n";
  AddLine(text, language, "output_authtime", "Torvane auth service start time:%d-%d-%d %d:%d:%d\r\n",
          TimeValues(At(w, 16)));
  *text += FormatStatusLine("Max user :%I64d , service port:%I64d , ip protocol:%s\r\n",
                            {At(w, 24), At(w, 32), std::string(At(w, 40) == 6 ? "IPV6" : "IPV4")},
                            kStatusLineMaxBytes);
  AddLine(text, language, "output_authshare", "Min share size=%I64d , Guest :%s ,Warning speed=%I64d\r\n",
          {At(w, 176), std::string(At(w, 192) != 0 ? "enable" : "disable"), At(w, 224)});
  AddLine(text, language, "output_authsql", "Database login type=%I64d , database thread num=%I64d\r\n",
          {At(w, 216), At(w, 200)});
  AddLine(text, language, "output_authmainthread", "Main thread : %I64d - %I64d - %I64d - %I64d\r\n",
          {At(w, 240), At(w, 248), At(w, 256), At(w, 264)});
  AddLine(text, language, "output_authstatus", "Online user:%d , download:%I64d , upload:%I64d\r\n",
          {static_cast<int64_t>(static_cast<int32_t>(At(w, 168))), At(w, 320), At(w, 328)});
}

}  // namespace

LocalTimeFields ToLocalTimeFields(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&value, &local) == nullptr) return {0, 0, 0, -1, -1, -1};
  return {local.tm_year + 1900LL, local.tm_mon + 1LL, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::string BuildNimbStatusText(int32_t state, const StatusBlockCopy& block, const KX_IniRW* language) {
  std::string text = Header(state, "Nimb service");
  if (state < 2) return Ended(text);
  if (block.access != BlockAccess::kOpened || block.words.size() < kNimbStatusBlockBytes / 8) {
    return Ended(text + Unreadable(block.detail));
  }
  const int64_t version = block.words[0];
  if (version == 0) return Ended(text + "Nimb service not ready now\r\n");
  if (version != kNimbStatusVersion) {
    return Ended(text + Unreadable("The status block is of another version (" + std::to_string(version) + ")"));
  }
  AddNimbFigures(&text, block.words, language);
  return Ended(text);
}

std::string BuildAuthStatusText(int32_t state, const StatusBlockCopy& block, const KX_IniRW* language) {
  std::string text = Header(state, "Torvane auth service");
  if (state < 2) return Ended(text);
  if (block.access != BlockAccess::kOpened || block.words.size() < kAuthStatusBlockBytes / 8) {
    return Ended(text + Unreadable(block.detail));
  }
  // A live block's version word is 1.00 (100 for a 32-bit build); a block
  // not yet filled is printed as it stands.
  const int64_t version = At(block.words, 8);
  if (version != 0 && version % 10000 != kAuthStatusVersion % 10000) {
    return Ended(text + Unreadable("The status block is of another version (" + std::to_string(version) + ")"));
  }
  AddAuthFigures(&text, block.words, language);
  return Ended(text);
}

std::vector<std::string> SplitStatusRows(const std::string& text) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    rows.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (start < text.size()) rows.push_back(text.substr(start));
  return rows;
}

std::vector<std::string> WrapStatusRow(const std::string& row, int width,
                                       const std::function<int(const std::string&)>& measure) {
  std::vector<std::string> rows;
  std::string rest = row;
  std::string indent;
  while (measure(indent + rest) > width) {
    // The longest start of the rest that fits, ending at a character's end.
    size_t fits = 0;
    size_t blank = std::string::npos;
    for (size_t end = 1; end <= rest.size(); ++end) {
      if (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) continue;
      if (measure(indent + rest.substr(0, end)) > width) break;
      fits = end;
      if (rest[end - 1] == ' ') blank = end;
    }
    size_t cut = blank != std::string::npos && blank > 1 ? blank : fits;
    if (cut == 0) {
      // Not even one character fits: it goes on a row of its own.
      cut = 1;
      while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
    }
    std::string part = rest.substr(0, cut);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    rows.push_back(indent + part);
    rest.erase(0, cut);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    indent = kWrapIndent;
    if (rest.empty()) return rows;
  }
  rows.push_back(indent + rest);
  return rows;
}
