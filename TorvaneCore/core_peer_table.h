// The peer table's operations that need no core object: adds with the NAT
// opening datagram, the choice of the next peer to connect, the address
// filter, and the readers of peer-file and broadcast-list lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>


class CoreEnv;
class KX_Lock;
struct CorePeerEntry;

// Longest "X1" line, and the fixed head before its data digits.
inline constexpr size_t kPeerLineMaxLength = 16384;
inline constexpr size_t kPeerLineHeadLength = 26;
// DecodePeerLine writes at most this many bytes.
inline constexpr size_t kPeerLineMaxData = (kPeerLineMaxLength - kPeerLineHeadLength) / 2;

// Port of every probed range and the byte of the NAT opening datagram.
inline constexpr uint16_t kCoreProbePort = 65108;
inline constexpr uint8_t kCorePunchByte = 'a';

// The AcceptPeerType filter of ranges, appended peers and announced nodes:
// `local_network_only` (AcceptPeerType not 0) admits private IPv4 and
// link-local or site-local IPv6, otherwise only public addresses; loopback
// never. `address16` holds an IPv4 address as the host-order u32 in its
// first four bytes (little-endian).
bool AcceptsPeerAddress(bool ipv6, const uint8_t* address16, bool local_network_only);

// Adds a peer or refreshes its entry (tries capped at 1); a new entry gets
// the one-byte opening datagram through `env` (when given), sent after the
// lock is released. The entry's index, -1 when the table is full. `lock` may
// be null.
int32_t AddPeerIpv4WithPunch(CorePeerEntry* table, KX_Lock* lock, int32_t size, uint32_t address, uint16_t port,
                             CoreEnv* env);
int32_t AddPeerIpv6WithPunch(CorePeerEntry* table, KX_Lock* lock, int32_t size, const uint8_t* address16,
                             uint16_t port, CoreEnv* env);

// The first entry that may be given a port slot at `now`, or -1. A plain
// entry is tried once, a server entry up to 4 times with growing pauses
// (660, 960 and 1260 s). An entry the host gave (CorePeerEntry::given) is
// tried after those pauses and then every kCoreGivenLongestPause for as long
// as the node runs: connects that went unanswered (dropped under a flood,
// a node down) never end its tries. An entry whose node answered and then
// kept us out (CorePeerEntry::refused) is tried for as long as the node
// runs, after pauses that double from 15 s to kCoreRefusedLongestPause.
inline constexpr int64_t kCoreGivenLongestPause = 1260;
inline constexpr int64_t kCoreRefusedLongestPause = 480;
int32_t PickPeerToConnect(const CorePeerEntry* table, int32_t size, bool servers_only, uint32_t net_protocol,
                          int64_t now);

// Unscrambles one "X1" line into `output` (kPeerLineMaxData bytes). The
// number of data bytes; 0 for a line that is not of this form, -1 for one
// longer than kPeerLineMaxLength, -2 when its check word does not match.
int DecodePeerLine(const char* line, size_t length, uint8_t* output);

// The four fields of a peer-file line: host, port, x (not used) and flag.
struct PeerLineFields {
  std::string_view host;
  uint16_t port = 0;
  uint32_t flag = 0;
};
// Splits at the first three `separator`s. False when a field is empty or
// the flag does not read as an unsigned number.
bool SplitPeerLine(std::string_view text, char separator, PeerLineFields& out);

// One line of a broadcast-list file, "family:first:second:type[:flag]".
struct BroadcastLine {
  bool ipv6 = false;
  uint8_t start_address[16] = {};
  uint16_t address_count = 0;
  int flag = 0;
};
// False for a comment, an empty or bad line, a family other than 4 or 6,
// an all-zero address or an unknown range type.
bool ParseBroadcastLine(std::string_view line, BroadcastLine& out);

// Cuts a line read from a file at its first CR or LF.
std::string_view CutLine(const char* buffer);
