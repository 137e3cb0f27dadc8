// What the option pages do without a display: reading the numbers typed
// into their edits, the peer page's rows and its add, delete and clear
// commands on the page values, and the language files the extra page
// offers. The wx pages only show these and forward the user's input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneP2p/data/setting_command.h"
#include "base/host_resolution.h"

// A numeric edit's text as a whole decimal number within low..high; blanks
// around it are allowed. nullopt for anything else (the page then refuses
// to be left).
std::optional<int64_t> ReadEditNumber(std::string_view text, int64_t low, int64_t high);

// The page's longest typed host (bytes of UTF-8); a longer one is refused.
inline constexpr size_t kMaxTypedHostBytes = 799;

// ---- the peer page's lists ----
// Columns: number from 0, host, port, "IPV4 [Public]".
std::vector<std::string> StaticPeerRow(size_t index, const StaticPeerEntry& entry);
// Columns: number from 0, "192.168.1.*" or the eight IPv6 groups, 255 or
// 65280, "IPV4 [Private]".
std::vector<std::string> BroadRangeRow(size_t index, const BroadRangeEntry& entry);

// New static peer from the input dialog: the host is trimmed and taken as
// typed (no look-up); a port text that is empty, not a number, 0 or above
// 65534 gives 65108. False (nothing added) for an empty host, one longer
// than kMaxTypedHostBytes, or one with a blank inside (the peer file could
// not hold it).
bool AddStaticPeerFromInput(PeerPageValues& page, std::string_view host, std::string_view port_text, bool ipv6,
                            bool private_net);

using HostResolver = std::function<int(const char* host, uint32_t* ipv4, Ipv6Address* ipv6)>;
// New broadcast range from the input dialog: the host is resolved and the
// address of the family the IPv6 box asks for is taken; a size text that is
// empty, 0 or above 65530 means 254, a size above 255 a large range. False
// (nothing added) when the host is empty or too long, does not resolve, or
// has no address of that family.
bool AddBroadRangeFromInput(PeerPageValues& page, std::string_view host, std::string_view size_text, bool ipv6,
                            bool private_net, const HostResolver& resolve = ResolveHost);

// Remove the entries at `rows` (ascending row numbers of the list); rows
// out of range are ignored. True when something was removed.
bool DeleteStaticPeers(PeerPageValues& page, const std::vector<int>& rows);
bool DeleteBroadRanges(PeerPageValues& page, const std::vector<int>& rows);
// Empty a list; the page counts as changed also when it was empty.
void ClearStaticPeers(PeerPageValues& page);
void ClearBroadRanges(PeerPageValues& page);

// ---- the extra page ----
// The language files in the program folder's "lang8" folder: regular files
// whose name ends in ".ini" and starts with "Lang_" in any case, sorted.
std::vector<std::string> ListLanguageFiles(const std::string& program_folder);

// ---- the client page ----
// A folder the picker chose, as the save folder edit shows it: with exactly
// one final separator and no doubled separators.
std::string SaveFolderText(std::string_view folder);
