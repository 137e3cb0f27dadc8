// The address walls of the command port: per IP family a black list and a
// white list of address ranges, read from operator-maintained text files.
// A connection passes the wall of its family when the white list is empty or
// holds its address, and the black list does not hold it.
//
// File lines (at most 499 bytes; CR and LF cut; ";" at the start makes a
// comment): two addresses of one range, in either order, both included.
// IPv4: two dotted addresses separated by ":". IPv6: two addresses in text
// form separated by "|". Blanks around each address are ignored; an invalid
// line is skipped.
//
// Each list has its own JQ_MultiLock: a check holds its one slot for the
// scan, so checks of one list run one at a time; a load holds the lock
// whole and waits until no check holds the slot before it replaces the list.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/JQ_MultiLock.h"

// An IPv6 address as one 128-bit number (its bytes read big-endian).
struct Ipv6Bound {
  uint64_t high = 0;
  uint64_t low = 0;

  static Ipv6Bound From(const uint8_t* address16);
  auto operator<=>(const Ipv6Bound&) const = default;
};

// One line of an IPv4 list: true with the range (host order) when valid.
bool ParseIpv4WallLine(std::string_view line, uint32_t* lower, uint32_t* upper);
// One line of an IPv6 list.
bool ParseIpv6WallLine(std::string_view line, Ipv6Bound* lower, Ipv6Bound* upper);

template <typename Bound>
class IpRangeList {
 public:
  using LineParser = bool (*)(std::string_view, Bound*, Bound*);

  explicit IpRangeList(LineParser parse, size_t initial_room) : parse_(parse) {
    lower_.reserve(initial_room);
    upper_.reserve(initial_room);
  }
  // Replaces the list with the file's valid ranges; a missing file leaves it
  // empty and gives false.
  bool Load(const char* path);
  // Whether some range holds the address; `if_empty` for an empty list.
  bool Holds(const Bound& address, bool if_empty);
  size_t Size();

 private:
  LineParser parse_;
  JQ_MultiLock lock_;  // guards lower_ and upper_: checks share a slot, loads hold it whole
  std::vector<Bound> lower_;
  std::vector<Bound> upper_;
};

class Jq_IpWall {
 public:
  Jq_IpWall();
  virtual ~Jq_IpWall() = default;

  bool LoadBlackList(const char* path) { return black_.Load(path); }
  bool LoadWhiteList(const char* path) { return white_.Load(path); }
  // Address in host order.
  bool IsBlackHit(uint32_t address) { return black_.Holds(address, false); }
  bool IsWhitePass(uint32_t address) { return white_.Holds(address, true); }

 private:
  IpRangeList<uint32_t> black_;
  IpRangeList<uint32_t> white_;
};

class Jq_IpWallV6 {
 public:
  Jq_IpWallV6();
  virtual ~Jq_IpWallV6() = default;

  bool LoadBlackList(const char* path) { return black_.Load(path); }
  bool LoadWhiteList(const char* path) { return white_.Load(path); }
  bool IsBlackHit(const uint8_t* address16) { return black_.Holds(Ipv6Bound::From(address16), false); }
  bool IsWhitePass(const uint8_t* address16) { return white_.Holds(Ipv6Bound::From(address16), true); }

 private:
  IpRangeList<Ipv6Bound> black_;
  IpRangeList<Ipv6Bound> white_;
};
