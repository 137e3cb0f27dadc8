// The web views' navigation rule over any address: a page is shown only for
// an http or https address or the blank page, a task is made only in the
// web tab and only of a text of the client's link kinds, and nothing with a
// control byte passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/dialogs/web_navigation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  bool control = false;
  for (const char c : address) control = control || static_cast<unsigned char>(c) < ' ' || c == 0x7F;
  const bool web = StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://") ||
                   (address.size() == 11 && StartsWithNoCase(address, "about:blank"));
  const bool link =
      StartsWithNoCase(address, "zt:") || StartsWithNoCase(address, "nimb:") || StartsWithNoCase(address, "jfile:");
  for (const bool web_tab : {true, false}) {
    const WebNavigation verdict = DecideWebNavigation(address, web_tab);
    if (verdict != WebNavigation::kRefuse && control) std::abort();
    if (verdict == WebNavigation::kShow && !web) std::abort();
    if (verdict == WebNavigation::kMakeTask && (!web_tab || !link)) std::abort();
  }
  return 0;
}
