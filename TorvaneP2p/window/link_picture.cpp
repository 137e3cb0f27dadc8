#include "TorvaneP2p/window/link_picture.h"

#include <string_view>

#include "TorvaneP2p/data/utf8_text.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_JfileUrlClass.h"

namespace {

constexpr uint8_t kZtResult = 0;
constexpr uint8_t kJfileResult = 1;
constexpr uint8_t kNimbResult = 2;
constexpr uint8_t kWebsiteResult = 4;
constexpr char kWebsiteName[] = "Web";

// The result a line names, when it names one.
bool ReadPictureLine(const std::string& line, KX_TorvaneUnionResClass& out) {
  if (StartsWithNoCase(line, "zt:")) {
    char name[ztp2p::kZtNameBufferBytes] = {};
    int64_t size = 0;
    if (!ztp2p::SplitZtlText(line.c_str(), name, &size, nullptr, nullptr, nullptr, nullptr)) return false;
    out.type = kZtResult;
    out.name = name;
    out.size = size;
  } else if (StartsWithNoCase(line, "Jfile:")) {
    uint64_t size = 0;
    if (!KX_JfileUrlClass().ParseUrl(line.c_str(), out.name, &size, nullptr, nullptr, nullptr)) return false;
    out.type = kJfileResult;
    out.size = static_cast<int64_t>(size);
  } else if (StartsWithNoCase(line, "Nimb:")) {
    char host[ztp2p::kLinkHostBufferBytes] = {}, text1[ztp2p::kNimbText1BufferBytes] = {},
         text2[ztp2p::kNimbText2BufferBytes] = {}, name[ztp2p::kZtNameBufferBytes] = {};
    uint16_t port = 0;
    int64_t size = 0;
    uint64_t word1 = 0, word2 = 0;
    if (ztp2p::SplitNimbLinkStd(line.c_str(), host, &port, text1, text2, &size, &word1, &word2, name, nullptr,
                                nullptr) < ztp2p::kNimbOk)
      return false;
    out.type = kNimbResult;
    out.name = name;
    out.size = size;
  } else if (StartsWithNoCase(line, "http:")) {
    out.type = kWebsiteResult;
    out.name = kWebsiteName;
    out.size = 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string PictureTextOfResults(const std::vector<KX_TorvaneUnionResClass>& results) {
  std::string text;
  for (const KX_TorvaneUnionResClass& r : results) {
    if (r.type == kWebsiteResult) continue;
    if (!text.empty()) text += '\n';
    text += r.link;
  }
  return text;
}

std::string ProposedPicturePath(const std::string& chosen_path, uint64_t tick) {
  const size_t slash = chosen_path.rfind('/');
  const size_t dot = chosen_path.rfind('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string path = chosen_path + "_" + std::to_string(tick);
  if (has_extension) path += chosen_path.substr(dot);
  return path;
}

std::vector<KX_TorvaneUnionResClass> ResultsFromPictureText(const std::string& text, int64_t now) {
  std::vector<KX_TorvaneUnionResClass> results;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // Line ends of either kind; a CR left at the end would be part of the
    // link and lost again when the link is written out and read back.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < kMinPictureLinkLine) continue;
    // The link readers stop at a NUL byte: a line holding one would keep
    // more than what was read.
    if (line.find('\0') != std::string::npos) continue;
    KX_TorvaneUnionResClass record;
    if (!ReadPictureLine(line, record)) continue;
    record.link = line;
    record.valid = 1;
    record.high = 0;
    record.node_attribute = 0;
    record.from_user_id = -1;
    record.time_found = now;
    results.push_back(std::move(record));
  }
  return results;
}
