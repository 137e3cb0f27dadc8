// Which icon files the main window's image lists take, the image of a list
// row, and the enable table of the action buttons.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "TorvaneP2p/window/window_icons.h"
#include "window_layer/CSmartImageList.h"

namespace {

namespace fs = std::filesystem;

FileTypeIcon Square(uint8_t shade) {
  FileTypeIcon icon;
  icon.width = icon.height = CSmartImageList::kIconSize;
  icon.rgba.assign(static_cast<size_t>(icon.width) * icon.height * 4, shade);
  return icon;
}

// Knows "pdf" and "txt" only.
class TwoTypes final : public FileTypeIconSource {
 public:
  bool LookUpSmallIcon(std::string_view extension, FileTypeIcon& out) override {
    if (extension != "pdf" && extension != "txt") return false;
    out = Square(extension == "pdf" ? 40 : 80);
    return true;
  }
};

class IconFolder : public testing::Test {
 protected:
  void SetUp() override {
    program_ = fs::temp_directory_path() / ("torvane_icons_" + std::to_string(getpid()));
    fs::remove_all(program_);
    fs::create_directories(program_ / "icons");
  }
  void TearDown() override { fs::remove_all(program_); }
  void Put(const std::string& name) { std::ofstream(program_ / "icons" / name) << "<svg/>"; }
  std::string Path(const std::string& name) const { return (program_ / "icons" / name).string(); }
  std::string Folder() const { return program_.string() + "/"; }

  fs::path program_;
};

TEST_F(IconFolder, TabAndActionIconsComeAllOrNone) {
  for (const char* name : kTabIconNames) Put(name);
  for (const char* name : kActionIconNames) Put(name);
  WindowIconFiles all = FindWindowIconFiles(Folder());
  ASSERT_EQ(all.tabs.size(), 5u);
  EXPECT_EQ(all.tabs[4], Path("tab_web.svg"));
  EXPECT_EQ(all.actions, (std::vector<std::string>{Path("list_function.svg"), Path("list_nofunction.svg")}));
  // Without the web tab's icon no tab icon and no action icon is taken,
  // though the six other files exist.
  fs::remove(Path("tab_web.svg"));
  WindowIconFiles some = FindWindowIconFiles(Folder());
  EXPECT_TRUE(some.tabs.empty());
  EXPECT_TRUE(some.actions.empty());
}

TEST_F(IconFolder, NodeIconsMoveUpWhenOneIsMissing) {
  Put("std_user.svg");
  Put("std_server.svg");
  EXPECT_EQ(FindWindowIconFiles(Folder()).nodes,
            (std::vector<std::string>{Path("std_user.svg"), Path("std_server.svg")}));
  // A folder of that name is no icon.
  fs::create_directories(program_ / "icons" / "std_guest.svg");
  EXPECT_EQ(FindWindowIconFiles(Folder()).nodes.size(), 2u);
  EXPECT_TRUE(FindWindowIconFiles(Folder()).unknown_file.empty());
  Put("std_unknown.svg");
  EXPECT_EQ(FindWindowIconFiles(Folder()).unknown_file, Path("std_unknown.svg"));
}

KX_TorvaneUnionResClass Result(uint8_t type, const char* name) {
  KX_TorvaneUnionResClass r;
  r.type = type;
  r.name = name;
  return r;
}

TEST(ListRowImages, ResultAndTaskRowsTakeTheirFileTypeIcon) {
  EXPECT_EQ(ResultRowImage(Result(0, "a.pdf"), nullptr), -1);
  KX_TorvaneUnionTaskClass task;
  task.name = "b.txt";
  EXPECT_EQ(TaskRowImage(task, nullptr), -1);

  // With the web-site icon: image 1 for web-site rows whatever their name.
  CSmartImageList with_website(std::make_unique<TwoTypes>());
  ASSERT_TRUE(with_website.Create(Square(1)));
  with_website.AddIcon(Square(2), CSmartImageList::kDefaultKey);
  struct Case {
    uint8_t type;
    const char* name;
    int image;
  };
  const Case cases[] = {
      {4, "Web", 1}, {0, "a.pdf", 2}, {1, "b.txt", 3}, {2, "c.PDF", 2}, {0, "no_extension", 0}, {0, "d.zzz", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultRowImage(Result(c.type, c.name), &with_website), c.image) << c.name;
  EXPECT_EQ(TaskRowImage(task, &with_website), 3);

  // Without it a web-site row shows the default icon, not the icon of the
  // first extension looked up.
  CSmartImageList without(std::make_unique<TwoTypes>());
  ASSERT_TRUE(without.Create(Square(1)));
  EXPECT_EQ(ResultRowImage(Result(0, "a.pdf"), &without), 1);
  EXPECT_EQ(ResultRowImage(Result(4, "Web"), &without), 0);
}

TEST(ActionButtons, EnableTableByTabAndState) {
  // Rows: tab; columns: button 1..5; stopped, then started.
  const bool kStopped[5][5] = {{false, false, false, false, false},
                               {true, true, true, true, true},
                               {true, false, false, true, true},
                               {true, true, true, true, true},
                               {true, true, true, false, false}};
  const bool kStarted[5][5] = {{true, true, true, true, true},
                               {true, true, true, true, true},
                               {true, true, true, true, true},
                               {false, false, true, true, true},
                               {true, true, true, false, false}};
  for (int tab = 0; tab < 5; ++tab)
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(ActionButtonEnabled(tab, false, k), kStopped[tab][k]) << tab << " " << k;
      EXPECT_EQ(ActionButtonEnabled(tab, true, k), kStarted[tab][k]) << tab << " " << k;
    }
}

}  // namespace
