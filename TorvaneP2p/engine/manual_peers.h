// Three node-tab commands that reach outside the client's own lists, as
// operations of the client state without their input dialogs: a node the
// user names becomes a peer of the overlay core, an address range the user
// names joins the core's probe ranges, and the configured web search page
// opens in the user's browser with the search words filled in. Window
// thread. None of them reports anything: a bad or unresolvable address, a
// stopped core or an unusable template ends the command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TorvaneClientState;

// The port a peer added without a usable port text gets.
inline constexpr uint16_t kDefaultPeerPort = 65108;
// The addresses of a probe range from its start.
inline constexpr uint16_t kWholeRangeCount = 254;

// Add peer: `address` a host name or address, `port_text` a decimal port
// (empty, 0 or 65535 and above give kDefaultPeerPort). True when the core was
// handed the node (whether it keeps it is its own filter's choice).
bool AddPeerByHand(TorvaneClientState& state, std::string_view address, std::string_view port_text);

// Add broadcast: "*" in the address stands for 0. An IPv4 range starts at
// the address with its last octet 0, an IPv6 range at the address with its
// last byte 0. With `whole_range` the range holds kWholeRangeCount
// addresses; otherwise `count_text` gives the count (1 to 65534; anything
// else gives kWholeRangeCount). True when the core took the range.
bool AddBroadcastByHand(TorvaneClientState& state, std::string_view address, std::string_view count_text,
                        bool whole_range);

// The web search address: `url_template` with "?KEY_WORD?", "?MIN_SIZE?",
// "?MAX_SIZE?", "?RES_TYPE?" and "?CLIENT_NAME?" filled in. The words are
// trimmed ("*" when empty or longer than 256 characters) and percent-encoded
// as UTF-8; type 2 (any) is written -1. Empty unless the template is longer
// than 5 bytes and the address is an http or https address without blanks
// or control bytes.
std::string MakeWebSearchAddress(std::string_view url_template, std::string_view words, int64_t min_size,
                                 int64_t max_size, int32_t resource_type);

// Opens an address in the user's browser; true when the opener started.
using AddressOpener = std::function<bool(const std::string& address)>;
// The desktop's opener (xdg-open), started with the address as its one
// argument, never through a shell.
bool OpenWithDesktop(const std::string& address);

// Web search with the search box's `words` and the search options of the
// state, opened with `open`. True when an address was handed to it.
bool OnWebSearch(TorvaneClientState& state, std::string_view words, const AddressOpener& open = OpenWithDesktop);
