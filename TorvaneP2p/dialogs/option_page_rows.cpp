#include "TorvaneP2p/dialogs/option_page_rows.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "TorvaneP2p/data/client_files.h"
#include "base/text_no_case.h"
#include "base/byte_order.h"
#include "base/text_numbers.h"

namespace {

constexpr uint16_t kDefaultStaticPeerPort = 65108;
constexpr uint64_t kMaxTypedPort = 65534;
constexpr uint64_t kDefaultRangeSize = 254;
constexpr uint64_t kMaxRangeSize = 65530;
constexpr uint64_t kSmallRangeLimit = 255;
constexpr unsigned kSmallRangeShown = 255;
constexpr unsigned kLargeRangeShown = 65280;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsScanBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsScanBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "%u" as the input dialog's texts are read: leading digits, nullopt when
// there are none.
std::optional<uint64_t> LeadingUnsigned(std::string_view text) {
  std::string_view rest = text;
  return ScanUnsigned(rest, 10);
}

const char* NetworkName(int32_t private_flag) { return private_flag != 0 ? "Private" : "Public"; }

std::string ProtocolText(unsigned version, int32_t private_flag) {
  return "IPV" + std::to_string(version) + " [" + NetworkName(private_flag) + "]";
}

bool TypedHostUsable(std::string_view host) {
  return !host.empty() && host.size() <= kMaxTypedHostBytes &&
         std::none_of(host.begin(), host.end(), [](char c) { return IsScanBlank(c); });
}

template <typename Entry>
bool DeleteRows(std::vector<Entry>& list, const std::vector<int>& rows) {
  bool removed = false;
  std::vector<int> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    if (*it < 0 || static_cast<size_t>(*it) >= list.size()) continue;
    list.erase(list.begin() + *it);
    removed = true;
  }
  return removed;
}

}  // namespace

std::optional<int64_t> ReadEditNumber(std::string_view text, int64_t low, int64_t high) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  if (!ParseSigned(text, &value) || value < low || value > high) return std::nullopt;
  return value;
}

std::vector<std::string> StaticPeerRow(size_t index, const StaticPeerEntry& entry) {
  return {std::to_string(index), entry.host, std::to_string(entry.port),
          ProtocolText(entry.ip_version, entry.private_flag)};
}

std::vector<std::string> BroadRangeRow(size_t index, const BroadRangeEntry& entry) {
  char address[64];
  if (entry.family == 6) {
    uint8_t bytes[16];
    StoreLe64(bytes, entry.word1);
    StoreLe64(bytes + 8, entry.word2);
    unsigned groups[8];
    for (int k = 0; k < 8; ++k) groups[k] = bytes[2 * k] * 256u + bytes[2 * k + 1];
    std::snprintf(address, sizeof address, "%x:%x:%x:%x:%x:%x:%x:%x", groups[0], groups[1], groups[2], groups[3],
                  groups[4], groups[5], groups[6], groups[7]);
  } else {
    const uint32_t v4 = static_cast<uint32_t>(entry.word1);
    std::snprintf(address, sizeof address, "%u.%u.%u.*", v4 >> 24, (v4 >> 16) & 0xFF, (v4 >> 8) & 0xFF);
  }
  return {std::to_string(index), address,
          std::to_string(entry.range_flag != 0 ? kLargeRangeShown : kSmallRangeShown),
          ProtocolText(entry.family == 6 ? 6 : 4, entry.private_flag)};
}

bool AddStaticPeerFromInput(PeerPageValues& page, std::string_view host, std::string_view port_text, bool ipv6,
                            bool private_net) {
  host = TrimBlanks(host);
  if (!TypedHostUsable(host)) return false;
  const std::optional<uint64_t> port = LeadingUnsigned(port_text);
  StaticPeerEntry entry;
  entry.host = std::string(host);
  entry.port = port && *port != 0 && *port <= kMaxTypedPort ? static_cast<uint16_t>(*port) : kDefaultStaticPeerPort;
  entry.ip_version = ipv6 ? 6 : 4;
  entry.private_flag = private_net ? 1 : 0;
  page.static_peers.push_back(std::move(entry));
  page.lists_changed = true;
  return true;
}

bool AddBroadRangeFromInput(PeerPageValues& page, std::string_view host, std::string_view size_text, bool ipv6,
                            bool private_net, const HostResolver& resolve) {
  host = TrimBlanks(host);
  if (!TypedHostUsable(host)) return false;
  uint32_t v4 = 0;
  Ipv6Address v6{};
  const int found = resolve(std::string(host).c_str(), &v4, &v6);
  if (found <= 0) return false;
  const bool has_v4 = found == kResolvedIpv4 || found == kResolvedBoth;
  const bool has_v6 = found == kResolvedIpv6 || found == kResolvedBoth;
  if (ipv6 ? !has_v6 : !has_v4) return false;
  const std::optional<uint64_t> size = LeadingUnsigned(size_text);
  const uint64_t count = size && *size != 0 && *size <= kMaxRangeSize ? *size : kDefaultRangeSize;
  BroadRangeEntry entry;
  entry.family = ipv6 ? 6 : 4;
  entry.word1 = ipv6 ? LoadLe64(v6.data()) : v4;
  entry.word2 = ipv6 ? LoadLe64(v6.data() + 8) : 0;
  entry.range_flag = count > kSmallRangeLimit ? 1 : 0;
  entry.private_flag = private_net ? 1 : 0;
  page.broad_ranges.push_back(entry);
  page.lists_changed = true;
  return true;
}

bool DeleteStaticPeers(PeerPageValues& page, const std::vector<int>& rows) {
  const bool removed = DeleteRows(page.static_peers, rows);
  page.lists_changed = page.lists_changed || removed;
  return removed;
}

bool DeleteBroadRanges(PeerPageValues& page, const std::vector<int>& rows) {
  const bool removed = DeleteRows(page.broad_ranges, rows);
  page.lists_changed = page.lists_changed || removed;
  return removed;
}

void ClearStaticPeers(PeerPageValues& page) {
  page.static_peers.clear();
  page.lists_changed = true;
}

void ClearBroadRanges(PeerPageValues& page) {
  page.broad_ranges.clear();
  page.lists_changed = true;
}

std::vector<std::string> ListLanguageFiles(const std::string& program_folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  if (program_folder.empty()) return names;
  std::error_code error;
  for (const fs::directory_entry& item : fs::directory_iterator(program_folder + kLanguageFolder, error)) {
    std::error_code kind_error;
    if (!item.is_regular_file(kind_error)) continue;
    const std::string name = item.path().filename().string();
    if (StartsWithNoCase(name, "Lang_") && EndsWithNoCase(name, ".ini")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string SaveFolderText(std::string_view folder) {
  std::string text(folder);
  text += '/';
  std::string out;
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}
