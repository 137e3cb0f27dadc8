// The lines read back from a picture ("Load image"): every result keeps a
// whole line of at least ten bytes with no line break or NUL byte, of a
// known type, and the links written again ("To image") read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TorvaneP2p/window/link_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<KX_TorvaneUnionResClass> results = ResultsFromPictureText(text, 1);
  std::vector<std::string> links;
  for (const KX_TorvaneUnionResClass& r : results) {
    if (r.link.size() < kMinPictureLinkLine || r.link.find_first_of(std::string("\n\0", 2)) != std::string::npos)
      std::abort();
    if (r.type != 0 && r.type != 1 && r.type != 2 && r.type != 4) std::abort();
    if (r.type != 4) links.push_back(r.link);
  }
  const std::vector<KX_TorvaneUnionResClass> again = ResultsFromPictureText(PictureTextOfResults(results), 1);
  if (again.size() != links.size()) std::abort();
  for (size_t i = 0; i < again.size(); ++i)
    if (again[i].link != links[i]) std::abort();
  return 0;
}
