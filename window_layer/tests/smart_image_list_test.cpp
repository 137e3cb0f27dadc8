#include "window_layer/CSmartImageList.h"

#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "window_layer/DesktopFileTypeIcons.h"
#include "window_layer/tests/test_icons.h"

namespace {

// Knows every extension but "none"; counts its look-ups.
class CountingSource : public FileTypeIconSource {
 public:
  explicit CountingSource(std::map<std::string, int>* lookups) : lookups_(lookups) {}
  bool LookUpSmallIcon(std::string_view extension, FileTypeIcon& out) override {
    ++(*lookups_)[std::string(extension)];
    if (extension == "none") return false;
    out = SolidIcon(static_cast<uint8_t>(extension.size()));
    return true;
  }

 private:
  std::map<std::string, int>* lookups_;
};

TEST(SmartImageList, OneIndexPerExtensionAndTheDefaultForTheRest) {
  std::map<std::string, int> lookups;
  CSmartImageList list(std::make_unique<CountingSource>(&lookups));
  EXPECT_EQ(list.GetFileIcon("a.txt"), 0) << "before Create there is nothing to give";
  EXPECT_FALSE(list.Create(FileTypeIcon{}));
  ASSERT_TRUE(list.Create(SolidIcon(1)));

  EXPECT_EQ(list.GetFileIcon("Readme.TXT"), 1);
  EXPECT_EQ(list.GetFileIcon("notes.txt"), 1) << "extensions match without regard to case";
  EXPECT_EQ(list.GetFileIcon("movie.mkv"), 2);
  EXPECT_EQ(list.GetFileIcon("x.tar.gz"), 3) << "the text after the last dot";
  EXPECT_EQ(lookups["TXT"] + lookups["txt"], 1) << "a known extension is not looked up again";
  EXPECT_EQ(list.KeyAt(1), "TXT") << "kept as first seen";

  const std::string long_extension = "a." + std::string(CSmartImageList::kMaxExtensionBytes, 'e');
  const char* defaults[] = {nullptr, "", "a", "README", ".profile", "file.", "x.none", long_extension.c_str()};
  for (const char* name : defaults) EXPECT_EQ(list.GetFileIcon(name), 0) << (name ? name : "(null)");
  EXPECT_EQ(list.GetFileIcon("x.none"), 0);
  EXPECT_EQ(lookups["none"], 2) << "a failed look-up stores nothing";
  EXPECT_EQ(list.GetFileIcon(("a." + std::string(CSmartImageList::kMaxExtensionBytes - 1, 'e')).c_str()), 4);

  list.AddIcon(SolidIcon(9), CSmartImageList::kDefaultKey);
  EXPECT_EQ(list.Count(), 6u);
  ASSERT_TRUE(list.Create(SolidIcon(2)));
  EXPECT_EQ(list.Count(), 1u) << "a list made anew keeps no key of the old one";
  EXPECT_EQ(list.GetFileIcon("notes.txt"), 1);
}

TEST(SmartImageListConcurrent, TwoThreadsAskingTheDesktopGetOneIndexPerExtension) {
  CSmartImageList list(std::make_unique<DesktopFileTypeIcons>());
  ASSERT_TRUE(list.Create(SolidIcon(1)));
  const char* extensions[] = {"txt", "pdf", "png", "mp3", "zip", "html", "c", "odt", "wav", "iso"};
  std::mutex results_lock;  // guards results; taken by both asking threads
  std::map<std::string, std::set<int>> results;
  auto ask = [&](bool upper) {
    for (int round = 0; round < 20; ++round) {
      for (const char* ext : extensions) {
        std::string name = std::string("file.") + ext;
        if (upper) for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const int index = list.GetFileIcon(name.c_str());
        std::lock_guard<std::mutex> hold(results_lock);
        results[ext].insert(index);
      }
    }
  };
  std::thread first(ask, false);
  std::thread second(ask, true);
  first.join();
  second.join();
  std::set<int> all;
  for (const auto& [ext, indexes] : results) {
    ASSERT_EQ(indexes.size(), 1u) << ext << " got more than one index";
    EXPECT_GT(*indexes.begin(), 0) << "the desktop has an icon for ." << ext;
    all.insert(*indexes.begin());
  }
  EXPECT_EQ(all.size(), std::size(extensions)) << "each extension its own index";
  EXPECT_EQ(list.Count(), std::size(extensions) + 1);
}

}  // namespace
