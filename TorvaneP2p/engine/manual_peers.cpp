#include "TorvaneP2p/engine/manual_peers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "base/address_helpers.h"
#include "base/byte_order.h"
#include "base/host_resolution.h"
#include "base/text_numbers.h"

extern char** environ;

namespace {

constexpr size_t kMaxAddressBytes = 800;
constexpr size_t kMaxSearchWordChars = 256;
constexpr size_t kMinTemplateBytes = 6;
constexpr int32_t kAnyResourceType = 2;
constexpr uint64_t kPortLimit = 65535;
constexpr uint64_t kCountLimit = 65535;
constexpr uint8_t kHandPeerType = 0;
constexpr int32_t kHandPeerValue = 1;
constexpr char kClientName[] = "TorvaneP2p";
constexpr char kOpener[] = "xdg-open";

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return IsScanBlank(c); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number of the whole text, nullopt otherwise.
std::optional<uint64_t> ReadNumber(std::string_view text) {
  text = Trim(text);
  uint64_t value = 0;
  if (!ParseDigits(text, 10, 19, &value)) return std::nullopt;
  return value;
}

bool CoreRunning(const TorvaneClientState& state) { return state.core != nullptr && state.started != 0; }

size_t Utf8Chars(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Every byte but the unreserved ones (and the "*" that stands for any word)
// as %XX.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '*') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool IsWebAddress(std::string_view address) {
  if (!StartsWithNoCase(address, "http://") && !StartsWithNoCase(address, "https://")) return false;
  return std::none_of(address.begin(), address.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

}  // namespace

bool AddPeerByHand(TorvaneClientState& state, std::string_view address, std::string_view port_text) {
  const std::string host = CutUtf8Bytes(Trim(address), kMaxAddressBytes);
  if (host.empty()) {
    state.AddLogLine("Add peer: no address given");
    return false;
  }
  if (!CoreRunning(state)) {
    state.AddLogLine("Add peer: " + host + " not asked: the client is not started (System > Start)");
    return false;
  }
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  const int found = ResolveHost(host.c_str(), &ipv4, &ipv6);
  const std::optional<uint64_t> number = ReadNumber(port_text);
  const uint16_t port =
      number && *number != 0 && *number < kPortLimit ? static_cast<uint16_t>(*number) : kDefaultPeerPort;
  const bool v4 = found == kResolvedIpv4 || found == kResolvedBoth;
  if (!v4 && found != kResolvedIpv6) {
    state.AddLogLine("Add peer: " + host + " not asked: no address found for it");
    return false;
  }
  // With the server flag: a node given by hand is tried for as long as the
  // client runs.
  const bool taken = v4 ? state.core->AppendIpv4PeerToList(ipv4, port, true, kHandPeerType, kHandPeerValue)
                        : state.core->AppendIpv6PeerToList(ipv6.data(), port, true, kHandPeerType, kHandPeerValue);
  const int32_t address_class = v4 ? ClassifyIpv4(ipv4) : ClassifyIpv6(ipv6.data());
  const std::string numeric = v4 ? FormatIpv4(ipv4) : FormatIpv6(ipv6.data());
  const std::string where = (v4 ? numeric : "[" + numeric + "]") + ":" + std::to_string(port);
  if (taken) {
    state.AddLogLine("Add peer: asked " + where + " to join; the node list shows it once it answers");
    return true;
  }
  const bool local = state.core_settings.AcceptPeerType != 0;
  std::string why;
  if (address_class == 0) {
    why = "a loopback address is never a peer";
  } else if (!PassesAddressFilter(address_class, local)) {
    why = std::string("the network kind is ") + (local ? "local (AcceptPeerType=1)" : "public (AcceptPeerType=0)") +
          " and this address is " + (address_class < 0 ? "a private one" : "a public one");
  } else {
    why = "the core did not take it";
  }
  state.AddLogLine("Add peer: " + where + " refused: " + why);
  return false;
}

bool AddBroadcastByHand(TorvaneClientState& state, std::string_view address, std::string_view count_text,
                        bool whole_range) {
  std::string text(Trim(address));
  std::replace(text.begin(), text.end(), '*', '0');
  if (text.empty() || !CoreRunning(state)) return false;
  const std::string host = CutUtf8Bytes(text, kMaxAddressBytes);
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  const int found = ResolveHost(host.c_str(), &ipv4, &ipv6);
  uint16_t count = kWholeRangeCount;
  if (!whole_range) {
    const std::optional<uint64_t> number = ReadNumber(count_text);
    if (number && *number != 0 && *number < kCountLimit) count = static_cast<uint16_t>(*number);
  }
  CorePeerAddr start{};
  if (found == kResolvedIpv4) {
    StoreLe32(start.bytes, ipv4 & 0xFFFFFF00u);
    return state.core->AppendBroadCastIp(start, true, count);
  }
  if (found == kResolvedIpv6 || found == kResolvedBoth) {
    std::copy(ipv6.begin(), ipv6.end(), start.bytes);
    start.bytes[15] = 0;
    return state.core->AppendBroadCastIp(start, false, count);
  }
  return false;
}

std::string MakeWebSearchAddress(std::string_view url_template, std::string_view words, int64_t min_size,
                                 int64_t max_size, int32_t resource_type) {
  if (url_template.size() < kMinTemplateBytes) return {};
  std::string_view key = Trim(words);
  if (key.empty() || Utf8Chars(key) > kMaxSearchWordChars) key = "*";
  const std::array<std::pair<std::string_view, std::string>, 5> fields = {{
      {"?KEY_WORD?", PercentEncode(key)},
      {"?MIN_SIZE?", std::to_string(min_size)},
      {"?MAX_SIZE?", std::to_string(max_size)},
      {"?RES_TYPE?", std::to_string(resource_type == kAnyResourceType ? -1 : resource_type)},
      {"?CLIENT_NAME?", kClientName},
  }};
  // One pass: a filled-in value is never searched for fields again.
  std::string address;
  for (size_t i = 0; i < url_template.size();) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const auto& f) { return url_template.substr(i).starts_with(f.first); });
    if (field != fields.end()) {
      address += field->second;
      i += field->first.size();
    } else {
      address += url_template[i++];
    }
  }
  return IsWebAddress(address) ? address : std::string();
}

bool OpenWithDesktop(const std::string& address) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(kOpener), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, kOpener, &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // The opener hands the address to the browser and ends; its exit status
  // is collected so it leaves no zombie behind.
  if (started) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return started;
}

bool OnWebSearch(TorvaneClientState& state, std::string_view words, const AddressOpener& open) {
  const SearchOptions& o = state.search_options;
  const std::string address =
      MakeWebSearchAddress(state.client_settings.Sys_DefaultUrl, words, o.min_size, o.max_size, o.resource_type);
  return !address.empty() && open(address);
}
