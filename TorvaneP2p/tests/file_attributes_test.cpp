#include "share/file_attributes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace {

using client_test::FileMode;
using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

TEST(FileAttributes, ReadOnlyIsTheOwnersWritePermission) {
  TempFolder dir;
  const std::string path = dir / "f.txt";
  WriteFile(path, "x");
  fs::permissions(path, fs::perms(0440));
  bool read_only = false, hidden = true, system = true;
  ASSERT_TRUE(GetAttributeFlagsUtf8(path.c_str(), &read_only, &hidden, &system));
  EXPECT_TRUE(read_only);
  EXPECT_FALSE(hidden);
  EXPECT_FALSE(system);
  EXPECT_TRUE(SetNormalAttributesUtf8(path.c_str(), true, false));
  EXPECT_EQ(FileMode(path), 0640u) << "only the owner's write permission is added";
  const auto changed = fs::last_write_time(path);
  EXPECT_TRUE(SetNormalAttributesUtf8(path.c_str(), false, true)) << "nothing to change is a success";
  EXPECT_EQ(FileMode(path), 0640u);
  EXPECT_EQ(fs::last_write_time(path), changed);
  EXPECT_FALSE(SetNormalAttributesUtf8((dir / "missing").c_str(), true, false));
  EXPECT_FALSE(SetNormalAttributesUtf8(nullptr, true, false));
  EXPECT_FALSE(GetAttributeFlagsUtf8((dir / "missing").c_str(), nullptr, nullptr, nullptr));
}

TEST(FileAttributes, DeleteMovesFilesToTheTrashWithTheirInfo) {
  // The tests' user data folder (test_support.cpp) holds the Trash.
  const std::string trash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/";
  TempFolder dir;
  // On the same volume as the Trash, as the user's own files are.
  const std::string folder = std::string(std::getenv("XDG_DATA_HOME")) + "/../files/";
  fs::create_directories(folder);
  WriteFile(folder + "one.bin", "1");
  WriteFile(folder + "two words.bin", "2");
  const std::string list = folder + "one.bin" + std::string(1, '\0') + folder + "two words.bin";
  ASSERT_TRUE(DeleteFilesToRecycleBin(list.c_str(), list.size()));
  for (const char* name : {"one.bin", "two words.bin"}) {
    EXPECT_FALSE(fs::exists(folder + name)) << name;
    EXPECT_TRUE(fs::exists(trash + "files/" + name)) << name;
    const std::string info = client_test::ReadFile(trash + "info/" + name + ".trashinfo");
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << name;
    EXPECT_NE(info.find("Path="), std::string::npos) << name;
  }
  const std::string missing = folder + "none.bin";
  EXPECT_FALSE(DeleteFilesToRecycleBin(missing.c_str(), missing.size()));
  EXPECT_FALSE(DeleteFilesToRecycleBin(missing.c_str(), 0));
  EXPECT_FALSE(DeleteFilesToRecycleBin(nullptr, 5));
}

}  // namespace
