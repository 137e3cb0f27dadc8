// The hobby table (names of the resource classes a node announces, from the
// program's "lang8/hobby.ini") and the column widths of the node, result and
// task lists (kept in "torvaneset/default_pos.ini" between runs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kHobbyCount = 256;
// Names longer than this many UTF-16 units are cut.
inline constexpr size_t kHobbyNameUnits = 19;
inline constexpr char kNoHobbyName[] = "-";

// UTF-8 names; entry 255 is always "-".
using HobbyTable = std::array<std::string, kHobbyCount>;

inline constexpr size_t kNodeColumns = 20;
inline constexpr size_t kResultColumns = 12;
inline constexpr size_t kTaskColumns = 15;

// Widths in pixels, in column order.
struct ColumnWidths {
  std::vector<int32_t> node;
  std::vector<int32_t> result;
  std::vector<int32_t> task;
};

void LoadHobbies(HobbyTable& table, const std::string& path);
// Missing or unreadable widths become 50, widths above 1000 become 800.
void LoadColumnWidths(ColumnWidths& widths, const std::string& path);
// A column the list lacks (or of width 0) is written as -1.
bool SaveColumnWidths(const ColumnWidths& widths, const std::string& path);
