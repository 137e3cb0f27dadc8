#include "Nimbsvr/Jq_IpWall.h"

#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <string>

#include "base/file_helpers.h"

namespace {

// fgets of this many bytes: a line of at most 499 bytes; a longer one goes
// on as the next line.
constexpr int kLineBuffer = 500;
constexpr size_t kIpv4InitialRoom = 256;
constexpr size_t kIpv6InitialRoom = 512;

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits at the first `separator` into two sides whose raw lengths are
// within min..max bytes, each then trimmed.
bool SplitSides(std::string_view line, char separator, size_t min, size_t max, std::string_view* first,
                std::string_view* second) {
  const size_t at = line.find(separator);
  if (at == std::string_view::npos) return false;
  const std::string_view left = line.substr(0, at);
  const std::string_view right = line.substr(at + 1);
  if (left.size() < min || left.size() > max || right.size() < min || right.size() > max) return false;
  *first = TrimBlanks(left);
  *second = TrimBlanks(right);
  return true;
}

bool ConvertIpv4(std::string_view text, uint32_t* out) {
  if (text.size() <= 6) return false;
  const std::string copy(text);
  in_addr address{};
  if (inet_aton(copy.c_str(), &address) == 0) return false;
  *out = ntohl(address.s_addr);
  return *out != 0xFFFFFFFFu;  // the all-ones address cannot be told from a failed conversion
}

bool ConvertIpv6(std::string_view text, Ipv6Bound* out) {
  if (text.size() <= 2) return false;
  const std::string copy(text);
  uint8_t address[16];
  if (inet_pton(AF_INET6, copy.c_str(), address) != 1) return false;
  *out = Ipv6Bound::From(address);
  return true;
}

// A line longer than `longer_than` bytes whose two sides convert; the range
// runs from the lower address to the higher.
template <typename Bound, typename Convert>
bool ParseRangeLine(std::string_view line, size_t longer_than, char separator, size_t side_min, size_t side_max,
                    Convert convert, Bound* lower, Bound* upper) {
  std::string_view first, second;
  if (line.size() <= longer_than || !SplitSides(line, separator, side_min, side_max, &first, &second)) return false;
  if (!convert(first, lower) || !convert(second, upper)) return false;
  if (*upper < *lower) std::swap(*lower, *upper);
  return true;
}

}  // namespace

Ipv6Bound Ipv6Bound::From(const uint8_t* address16) {
  Ipv6Bound bound;
  for (int i = 0; i < 8; ++i) bound.high = bound.high << 8 | address16[i];
  for (int i = 8; i < 16; ++i) bound.low = bound.low << 8 | address16[i];
  return bound;
}

bool ParseIpv4WallLine(std::string_view line, uint32_t* lower, uint32_t* upper) {
  return ParseRangeLine(line, 14, ':', 7, 63, ConvertIpv4, lower, upper);
}

bool ParseIpv6WallLine(std::string_view line, Ipv6Bound* lower, Ipv6Bound* upper) {
  return ParseRangeLine(line, 7, '|', 3, 200, ConvertIpv6, lower, upper);
}

template <typename Bound>
bool IpRangeList<Bound>::Load(const char* path) {
  std::vector<Bound> lower, upper;
  struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<FILE, CloseFile> file(OpenFileUtf8(path, "rb"));
  if (file) {
    char buffer[kLineBuffer];
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
      std::string_view line(buffer);
      line = line.substr(0, line.find_first_of("\r\n"));
      Bound low{}, high{};
      if (line.empty() || line[0] == ';' || !parse_(line, &low, &high)) continue;
      lower.push_back(low);
      upper.push_back(high);
    }
  }
  lock_.LockExclusive();
  lower_.swap(lower);
  upper_.swap(upper);
  lock_.UnlockExclusive();
  return file != nullptr;
}

template <typename Bound>
bool IpRangeList<Bound>::Holds(const Bound& address, bool if_empty) {
  lock_.TryAcquire();
  bool held = if_empty;
  if (!lower_.empty()) {
    held = false;
    for (size_t i = 0; i < lower_.size() && !held; ++i) held = lower_[i] <= address && address <= upper_[i];
  }
  lock_.ReleaseSlot();
  return held;
}

template <typename Bound>
size_t IpRangeList<Bound>::Size() {
  lock_.TryAcquire();
  const size_t size = lower_.size();
  lock_.ReleaseSlot();
  return size;
}

template class IpRangeList<uint32_t>;
template class IpRangeList<Ipv6Bound>;

Jq_IpWall::Jq_IpWall() : black_(ParseIpv4WallLine, kIpv4InitialRoom), white_(ParseIpv4WallLine, kIpv4InitialRoom) {}

Jq_IpWallV6::Jq_IpWallV6()
    : black_(ParseIpv6WallLine, kIpv6InitialRoom), white_(ParseIpv6WallLine, kIpv6InitialRoom) {}
