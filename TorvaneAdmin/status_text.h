// The lines of the service tab: one text per server, built from the stored
// service state and a copy of the server's status block, with line formats
// the language file may replace (section "Service_output_string"). Texts are
// UTF-8 with CR LF line ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TorvaneAdmin/status_blocks.h"

class KX_IniRW;

// The longest line and the longest server text.
inline constexpr size_t kStatusLineMaxBytes = 999;
inline constexpr size_t kStatusTextMaxBytes = 8191 * 3;

// `block` is read only when `state` is 2 or more. The text ends in CR LF CR LF.
std::string BuildNimbStatusText(int32_t state, const StatusBlockCopy& block, const KX_IniRW* language);
std::string BuildAuthStatusText(int32_t state, const StatusBlockCopy& block, const KX_IniRW* language);

// The list box rows of a text: split at each CR LF (an empty part is an
// empty row); a rest without CR LF is the last row when not empty.
std::vector<std::string> SplitStatusRows(const std::string& text);

// A row `measure` finds wider than `width`, as rows no wider: broken after
// the last blank that fits (inside a word where none does, never inside a
// UTF-8 character), each further row indented by kWrapIndent.
inline constexpr const char* kWrapIndent = "    ";
std::vector<std::string> WrapStatusRow(const std::string& row, int width,
                                       const std::function<int(const std::string&)>& measure);

// The year, month, day, hour, minute and second of `seconds` (since 1970) in
// local time; 0, 0, 0, -1, -1, -1 when it cannot be converted.
struct LocalTimeFields {
  int64_t year, month, day, hour, minute, second;
};
LocalTimeFields ToLocalTimeFields(int64_t seconds);
