// Links hidden in a picture: the text the result tab's "To image" hides (the
// selected results' links), the name proposed for the new picture, and the
// results "Load image" makes of the lines read back. The picture coder is
// CPictUrlCode; nothing here needs a display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TorvaneP2p/data/client_records.h"

// The longest text the window asks the coder to hide; a longer selection
// is not written.
inline constexpr size_t kMaxPictureLinkText = 61439;
// What "Load image" reads back at most.
inline constexpr size_t kMaxPictureReadText = 64512;
// Lines shorter than this are no link.
inline constexpr size_t kMinPictureLinkLine = 10;
inline constexpr char kPictureFilter[] = "Bmp(*.bmp)|*.bmp|Tif(*.tif)|*.tif|Png(*.png)|*.png|All(*.*)|*.*";
inline constexpr char kPictureWriteFailed[] = "Failed to write urls to picture file";

// The links of the results that are not web sites, one a line ("\n"
// between them); empty when there are none.
std::string PictureTextOfResults(const std::vector<KX_TorvaneUnionResClass>& results);

// The name proposed for the picture that gets the links: the chosen
// picture's name with "_<tick>" and its extension again
// ("a.png" at tick 777 gives "a.png_777.png"), in the chosen picture's folder.
std::string ProposedPicturePath(const std::string& chosen_path, uint64_t tick);

// The results the lines of a text read back from a picture name: Zt, Jfile
// and nimb links that split, and web addresses ("http:"), each with the
// whole line as its link, found at `now` (seconds since 1970). Other lines,
// and lines holding a NUL byte, are passed over.
std::vector<KX_TorvaneUnionResClass> ResultsFromPictureText(const std::string& text, int64_t now);
