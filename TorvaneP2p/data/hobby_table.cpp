#include "TorvaneP2p/data/hobby_table.h"

#include <cstdio>

#include "share/file_store.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "base/KX_IniRW.h"

namespace {

constexpr char kHobbySection[] = "Torvane_Hobby";
constexpr size_t kMaxHobbyNameBytes = 59;

constexpr int32_t kDefaultWidth = 50;
constexpr int32_t kMaxWidth = 1000;
constexpr int32_t kWideWidth = 800;
constexpr int32_t kMissingColumn = -1;

struct ColumnSection {
  const char* section;
  const char* key_format;
  size_t count;
  std::vector<int32_t> ColumnWidths::*widths;
};

constexpr ColumnSection kColumnSections[] = {
    {"List_Node", "NodeCol_%zu", kNodeColumns, &ColumnWidths::node},
    {"List_Resource", "ResCol_%zu", kResultColumns, &ColumnWidths::result},
    {"List_Task", "TaskCol_%zu", kTaskColumns, &ColumnWidths::task},
};

std::string KeyName(const char* format, size_t index) {
  char key[32];
  std::snprintf(key, sizeof key, format, index);
  return key;
}

int32_t TakenWidth(int32_t stored) {
  if (stored > kMaxWidth) return kWideWidth;
  if (stored <= 0) return kDefaultWidth;
  return stored;
}

}  // namespace

void LoadHobbies(HobbyTable& table, const std::string& path) {
  KX_IniRW ini;
  ini.Open(path.c_str());
  for (size_t i = 0; i + 1 < kHobbyCount; ++i) {
    std::string name;
    ini.GetStringTo(kHobbySection, KeyName("HobbyNum_%zu", i).c_str(), name);
    if (name.size() > kMaxHobbyNameBytes) name.clear();
    name = CutToUtf16Units(name, kHobbyNameUnits);
    if (name.empty())
      table[i] = std::string(kNoHobbyName);
    else
      table[i] = std::move(name);
  }
  // Moved-in temporaries: assigning the literal draws a false -Wrestrict
  // from GCC 12 inside the string code.
  table[kHobbyCount - 1] = std::string(kNoHobbyName);
}

void LoadColumnWidths(ColumnWidths& widths, const std::string& path) {
  KX_IniRW ini;
  ini.Open(path.c_str());
  for (const ColumnSection& columns : kColumnSections) {
    std::vector<int32_t>& list = widths.*columns.widths;
    list.clear();
    for (size_t i = 0; i < columns.count; ++i) {
      list.push_back(TakenWidth(ini.GetInt(columns.section, KeyName(columns.key_format, i).c_str())));
    }
  }
}

bool SaveColumnWidths(const ColumnWidths& widths, const std::string& path) {
  IniFileEdit edit(path);
  if (!edit.Begin()) return false;
  bool written = true;
  for (const ColumnSection& columns : kColumnSections) {
    const std::vector<int32_t>& list = widths.*columns.widths;
    for (size_t i = 0; i < columns.count; ++i) {
      const int32_t width = i < list.size() && list[i] != 0 ? list[i] : kMissingColumn;
      written = edit.Ini().WriteInt(columns.section, KeyName(columns.key_format, i).c_str(), width) && written;
    }
  }
  return edit.Commit() && written;
}
