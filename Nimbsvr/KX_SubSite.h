// The sub-site table: other servers named by a 16-bit id, read from
// "nimbsub.txt", whose address and port the alive service tells probers.
//
// A load builds a whole new table beside the current one and swaps it in
// under the table's lock, so a reader sees the table before the load or the
// one after it, never a half-filled one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <array>

#include "base/KX_Lock.h"

// One "nimbsub.txt" line: "id:family:port*host". Family 6 makes an IPv6
// entry, any other value an IPv4 one.
struct SubSiteLine {
  static constexpr size_t kMinBytes = 10;
  static constexpr size_t kMaxBytes = 300;
  static constexpr size_t kMinHostBytes = 4;
  static constexpr int32_t kMaxId = 65534;
  static constexpr int32_t kMaxPort = 65534;

  int32_t id = 0;
  int32_t family = 4;
  int32_t port = 0;
  std::string host;

  bool Ipv6() const { return family == 6; }
  // A line without its line end; nullopt for comments and lines that break
  // the length, id or port rules.
  static std::optional<SubSiteLine> Decode(std::string_view line);
  std::string Encode() const;
};

struct SubSiteEntry {
  uint8_t in_use = 0;
  uint8_t active = 0;
  uint8_t ipv6 = 0;
  uint8_t reserved = 0;
  uint16_t port = 0;
  uint16_t id = 0;
  // IPv4: the address in host order as a little-endian u32 in bytes 0..3;
  // IPv6: the 16 address bytes.
  uint8_t address[16] = {};
};

class KX_SubSite {
 public:
  KX_SubSite() = default;
  virtual ~KX_SubSite() = default;
  KX_SubSite(const KX_SubSite&) = delete;
  KX_SubSite& operator=(const KX_SubSite&) = delete;

  // How a host text becomes addresses: ResolveHost's contract and codes.
  using Resolver = int (*)(const char* host, uint32_t* ipv4, std::array<uint8_t, 16>* ipv6);

  // Replaces the table with `size` entries filled from the file (a missing
  // file leaves it empty); resets the probe count. False when the table
  // cannot be allocated.
  bool LoadSubSiteList(const char* path, int32_t size);
  bool LoadSubSiteList(const char* path, int32_t size, Resolver resolve);
  // The first entry in use with that id and a non-zero port.
  bool FindSubSiteById(uint16_t id, SubSiteEntry* out) const;
  int32_t CountSubSites() const;

  void CountValidProbe() { valid_probes_.fetch_add(1, std::memory_order_relaxed); }
  int64_t ValidProbes() const { return valid_probes_.load(std::memory_order_relaxed); }

 private:
  using Table = std::vector<SubSiteEntry>;
  // Guards table_ (the pointer, not the entries, which never change once
  // published); taken by the loading thread and by every reader (the alive
  // thread, the status figures).
  mutable KX_Lock lock_;
  std::shared_ptr<const Table> table_;
  std::atomic<int64_t> valid_probes_{0};
};

// Fills an entry from a decoded line by resolving its host; false when the
// host has no address of the entry's family.
bool ResolveSubSiteEntry(const SubSiteLine& line, KX_SubSite::Resolver resolve, SubSiteEntry* out);
