#include "TorvaneP2p/dialogs/web_navigation.h"

#include <algorithm>

#include "TorvaneP2p/data/utf8_text.h"

namespace {

// A shorter text of a link's kind is no link; it then meets the scheme rule
// like any other address.
constexpr size_t kMinLinkChars = 8;
constexpr std::string_view kLinkSchemes[] = {"zt:", "nimb:", "jfile:"};
constexpr std::string_view kWebSchemes[] = {"http://", "https://"};

bool HasControlBytes(std::string_view address) {
  return std::any_of(address.begin(), address.end(),
                     [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7F; });
}

bool StartsWithAny(std::string_view address, const auto& prefixes) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](std::string_view prefix) { return StartsWithNoCase(address, prefix); });
}

}  // namespace

WebNavigation DecideWebNavigation(std::string_view address, bool hands_links_over) {
  if (address.empty() || HasControlBytes(address)) return WebNavigation::kRefuse;
  if (hands_links_over && address.size() >= kMinLinkChars && StartsWithAny(address, kLinkSchemes))
    return WebNavigation::kMakeTask;
  if (address.size() > kWebSchemes[0].size() && StartsWithAny(address, kWebSchemes)) return WebNavigation::kShow;
  if (EqualsNoCase(address, kBlankPage)) return WebNavigation::kShow;
  return WebNavigation::kRefuse;
}
