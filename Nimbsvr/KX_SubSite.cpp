#include "Nimbsvr/KX_SubSite.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/byte_order.h"
#include "base/file_helpers.h"
#include "base/host_resolution.h"
#include "base/text_numbers.h"

namespace {

// fgets of this many bytes: lines of up to 511 bytes.
constexpr int kLineBuffer = 512;

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "%d" followed by `separator` (none when it is '\0').
bool ScanField(std::string_view& text, char separator, int32_t* out) {
  const std::optional<int64_t> value = ScanSigned(text);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return false;
  *out = static_cast<int32_t>(*value);
  if (separator == '\0') return true;
  if (text.empty() || text[0] != separator) return false;
  text.remove_prefix(1);
  return true;
}

struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<SubSiteLine> SubSiteLine::Decode(std::string_view line) {
  if (line.size() < kMinBytes || line.size() > kMaxBytes || line[0] == ';') return std::nullopt;
  const size_t star = line.find('*');
  if (star == std::string_view::npos) return std::nullopt;
  std::string_view numbers = line.substr(0, star);
  SubSiteLine out;
  if (!ScanField(numbers, ':', &out.id) || !ScanField(numbers, ':', &out.family) ||
      !ScanField(numbers, '\0', &out.port))
    return std::nullopt;
  if (out.id < 0 || out.id > kMaxId || out.port < 1 || out.port > kMaxPort) return std::nullopt;
  const std::string_view host = TrimBlanks(line.substr(star + 1));
  if (host.size() < kMinHostBytes) return std::nullopt;
  out.host = std::string(host);
  return out;
}

std::string SubSiteLine::Encode() const {
  return std::to_string(id) + ':' + std::to_string(family) + ':' + std::to_string(port) + '*' + host;
}

bool ResolveSubSiteEntry(const SubSiteLine& line, KX_SubSite::Resolver resolve, SubSiteEntry* out) {
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  const int found = resolve(line.host.c_str(), &ipv4, &ipv6);
  *out = SubSiteEntry{};
  if (line.Ipv6()) {
    if (found != kResolvedIpv6 && found != kResolvedBoth) return false;
    std::memcpy(out->address, ipv6.data(), ipv6.size());
    out->ipv6 = 1;
  } else {
    if (found != kResolvedIpv4 && found != kResolvedBoth) return false;
    StoreLe32(out->address, ipv4);
  }
  out->port = static_cast<uint16_t>(line.port);
  out->id = static_cast<uint16_t>(line.id);
  out->active = 1;
  out->in_use = 1;
  return true;
}

bool KX_SubSite::LoadSubSiteList(const char* path, int32_t size) { return LoadSubSiteList(path, size, ResolveHost); }

bool KX_SubSite::LoadSubSiteList(const char* path, int32_t size, Resolver resolve) {
  valid_probes_.store(0, std::memory_order_relaxed);
  std::shared_ptr<Table> table(new (std::nothrow) Table());
  if (table) {
    try {
      table->reserve(static_cast<size_t>(size > 0 ? size : 0));
    } catch (const std::bad_alloc&) {
      table.reset();
    }
  }
  if (table) {
    std::unique_ptr<FILE, CloseFile> file(OpenFileUtf8(path, "rb"));
    char buffer[kLineBuffer];
    while (file && static_cast<int32_t>(table->size()) < size && std::fgets(buffer, sizeof buffer, file.get())) {
      std::string_view line(buffer);
      line = line.substr(0, line.find_first_of("\r\n"));
      const std::optional<SubSiteLine> decoded = SubSiteLine::Decode(line);
      SubSiteEntry entry;
      if (decoded && ResolveSubSiteEntry(*decoded, resolve, &entry)) table->push_back(entry);
    }
  }
  KX_LockGuard hold(lock_);
  table_ = std::move(table);
  return table_ != nullptr;
}

bool KX_SubSite::FindSubSiteById(uint16_t id, SubSiteEntry* out) const {
  std::shared_ptr<const Table> table;
  {
    KX_LockGuard hold(lock_);
    table = table_;
  }
  if (!table) return false;
  for (const SubSiteEntry& entry : *table) {
    if (entry.in_use == 0 || entry.id != id) continue;
    if (entry.port == 0) return false;
    *out = entry;
    return true;
  }
  return false;
}

int32_t KX_SubSite::CountSubSites() const {
  KX_LockGuard hold(lock_);
  if (!table_) return 0;
  int32_t count = 0;
  for (const SubSiteEntry& entry : *table_) count += entry.in_use != 0 ? 1 : 0;
  return count;
}
