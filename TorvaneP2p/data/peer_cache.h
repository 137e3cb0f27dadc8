// Where the network was at the last stop, so that the next start finds nodes
// at once:
// - the peer cache: up to 16 service nodes with address, port and the time
//   they were last seen, stored scrambled in "memdata4.bin", "memdata6.bin",
//   "memdatap4.bin" or "memdatap6.bin" (private mode, IPv6) of the settings
//   folder: 16 entries of 32 bytes, no header, little-endian;
// - the broadcast list: the /24 (IPv4) or /112 (IPv6) networks of the core's
//   current peers, one line "4|6:word0:word1:ipv6:private" each (hex words),
//   in "autobroad.txt" ("autobroadp.txt" in private mode), read by the core.
// The scramble guards against damage and casual reading; it is no secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "TorvaneCore/include/CorePeerAddr.h"
#include "base/KX_Lock.h"

class KX_DnsCache;
class KX_TorvaneUnionTaskClass;
class TorvaneClientState;

// One cached node. Address word 0 holds an IPv4 address (host byte order) in
// its low 32 bits, or the first 8 bytes of an IPv6 address (loaded
// little-endian); word 1 the last 8 bytes of an IPv6 address, 0 for IPv4.
struct PeerCacheEntry {
  uint8_t used;
  uint8_t ipv6;
  uint16_t scramble;
  uint16_t port;
  uint16_t check;
  int64_t last_seen;
  uint64_t address[2];
};
static_assert(sizeof(PeerCacheEntry) == 32);
static_assert(offsetof(PeerCacheEntry, scramble) == 2);
static_assert(offsetof(PeerCacheEntry, port) == 4);
static_assert(offsetof(PeerCacheEntry, check) == 6);
static_assert(offsetof(PeerCacheEntry, last_seen) == 8);
static_assert(offsetof(PeerCacheEntry, address) == 16);

inline constexpr size_t kPeerCacheEntries = 16;
inline constexpr size_t kPeerCacheEntryBytes = 32;
inline constexpr size_t kPeerCacheFileBytes = kPeerCacheEntries * kPeerCacheEntryBytes;
inline constexpr size_t kBroadcastPeerLimit = 160;
// Port of the serving nodes of nimb tasks added as peers.
inline constexpr uint16_t kNimbServerPeerPort = 65108;

using PeerCacheTable = std::array<PeerCacheEntry, kPeerCacheEntries>;

// The file bytes of the table; every used entry is scrambled with a word
// made from `tick` and its index, which is stored in the entry. `scrambled`
// gets the number of used entries.
std::array<uint8_t, kPeerCacheFileBytes> EncodePeerCache(PeerCacheTable& table, uint32_t tick, int* scrambled);
// The table from file bytes; false (and an empty table) unless there are
// exactly 512 bytes and every used entry passes its check. Last-seen times
// after `now` become `now`. `good` gets the number of used entries.
bool DecodePeerCache(std::span<const uint8_t> bytes, PeerCacheTable& table, int64_t now, int* good);

// The number of entries written, 0 on failure.
int SaveMemData(PeerCacheTable& table, const std::string& path);
// The number of good entries; the table is empty when the file is damaged.
int LoadMemData(PeerCacheTable& table, const std::string& path);

// Puts the service nodes into the table: a node already there gets `now` as
// its last-seen time; a new one takes the first free entry, else the first
// one not seen at `now`.
void MergeServiceNodes(PeerCacheTable& table, std::span<const CorePeerAddr> addresses,
                       std::span<const uint16_t> ports, bool ipv6, int64_t now);

// The text of the broadcast list file for the core's current peers.
std::string EncodeBroadcastPeers(std::span<const CorePeerAddr> addresses, bool ipv6, bool private_mode);

// What the peer files need of a running overlay core (the engine implements
// it over the core; tests with a table).
class CorePeerAccess {
 public:
  virtual ~CorePeerAccess() = default;
  virtual bool IsRunning() = 0;
  virtual int ServiceNode(CorePeerAddr* addresses, uint16_t* ports, int count, bool ipv4) = 0;
  virtual int GetCurrentPeerListForBroad(CorePeerAddr* addresses, int count) = 0;
  virtual bool AppendIpv4PeerToList(uint32_t address, uint16_t port, bool server, uint8_t type, int32_t value) = 0;
  virtual bool AppendIpv6PeerToList(const uint8_t* address16, uint16_t port, bool server, uint8_t type,
                                    int32_t value) = 0;
};

// At stop, while the core runs: merges its service nodes into the table and
// saves it. The number of entries written.
int SavePeerCache(CorePeerAccess& core, PeerCacheTable& table, const std::string& path, bool ipv6);
// At start, once the core runs: loads the table and hands the nodes of the
// core's IP version to it. The number of good entries.
int LoadPeerCache(CorePeerAccess& core, PeerCacheTable& table, const std::string& path, bool ipv6);
// At stop, while the core runs. True when written.
bool SaveBroadcastPeers(CorePeerAccess& core, const std::string& path, size_t limit, bool ipv6, bool private_mode);
// At start: the serving node of every nimb task becomes a peer. The task
// list's lock is held only to copy the hosts. The number of peers added.
int AddTaskServersAsPeers(CorePeerAccess& core, KX_Lock& tasks_lock,
                          const std::vector<KX_TorvaneUnionTaskClass>& tasks, KX_DnsCache& dns, bool ipv6);
// The user's command to forget every peer and broadcast record: only while
// the core is stopped and after the user said OK; empties the peer-cache,
// broadcast and peer files. True when they were emptied.
bool OnClearPeerRecords(TorvaneClientState& state);
// The host of a nimb link ("nimb:host|..."): 7 to 799 bytes before the "|",
// cut at its first "?". Empty when there is none.
std::string NimbLinkHost(const std::string& link);
