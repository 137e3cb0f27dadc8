#include "TorvaneP2p/data/hobby_table.h"

#include <gtest/gtest.h>

#include "base/KX_IniRW.h"
#include "test_support.h"

namespace {

using client_test::TempFolder;
using client_test::WriteFile;

TEST(HobbyTable, NamesAreCheckedAndCut) {
  TempFolder dir;
  WriteFile(dir / "hobby.ini", "[Torvane_Hobby]\r\nHobbyNum_0=Movies\r\nHobbyNum_1=" + std::string(60, 'x') +
                                   "\r\nHobbyNum_2=" + std::string(59, 'y') + "\r\nHobbyNum_3=\r\n" +
                                   "HobbyNum_4=\xC3\xA9" + std::string(30, 'z') + "\r\nHobbyNum_255=Never\r\n");
  HobbyTable table;
  LoadHobbies(table, dir / "hobby.ini");
  EXPECT_EQ(table[0], "Movies");
  EXPECT_EQ(table[1], "-") << "a name of 60 bytes";
  EXPECT_EQ(table[2], std::string(19, 'y')) << "a long name keeps its first 19 units";
  EXPECT_EQ(table[3], "-");
  EXPECT_EQ(table[4], "\xC3\xA9" + std::string(18, 'z')) << "units, not bytes";
  EXPECT_EQ(table[255], "-");

  LoadHobbies(table, dir / "missing.ini");
  for (const std::string& name : table) EXPECT_EQ(name, "-");
  LoadHobbies(table, client_test::ShippedFolder() + "lang8/hobby.ini");
  EXPECT_NE(table[10], "-") << "the shipped table names classes";
}

TEST(ColumnWidths, StoredWidthsAreCheckedAndMissingColumnsWritten) {
  TempFolder dir;
  WriteFile(dir / "pos.ini", "[List_Node]\r\nNodeCol_0=1500\r\nNodeCol_1=-1\r\nNodeCol_2=120\r\nNodeCol_3=x\r\n"
                             "[List_Task]\r\nTaskCol_14=1000\r\n");
  ColumnWidths widths;
  LoadColumnWidths(widths, dir / "pos.ini");
  ASSERT_EQ(widths.node.size(), kNodeColumns);
  ASSERT_EQ(widths.result.size(), kResultColumns);
  ASSERT_EQ(widths.task.size(), kTaskColumns);
  EXPECT_EQ(widths.node[0], 800);
  EXPECT_EQ(widths.node[1], 50);
  EXPECT_EQ(widths.node[2], 120);
  EXPECT_EQ(widths.node[3], 50);
  EXPECT_EQ(widths.result[0], 50);
  EXPECT_EQ(widths.task[14], 1000);

  widths.result.resize(3);  // a list with fewer columns
  widths.result[1] = 0;
  ASSERT_TRUE(SaveColumnWidths(widths, dir / "pos.ini"));
  KX_IniRW ini;
  ini.Open((dir / "pos.ini").c_str());
  EXPECT_EQ(ini.GetInt("List_Resource", "ResCol_1"), -1);
  EXPECT_EQ(ini.GetInt("List_Resource", "ResCol_11"), -1);
  EXPECT_EQ(ini.GetInt("List_Node", "NodeCol_0"), 800);
  EXPECT_EQ(client_test::FileMode(dir / "pos.ini"), 0600u);

  ColumnWidths missing;
  LoadColumnWidths(missing, dir / "none.ini");
  for (int32_t w : missing.task) EXPECT_EQ(w, 50);
}

}  // namespace
