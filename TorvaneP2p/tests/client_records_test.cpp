#include "TorvaneP2p/data/client_records.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

TEST(ClientRecords, SameShareFileIgnoresLetterCaseOfNameAndFolderOnly) {
  KX_UResourceClass share;
  share.name = "Movie.MKV";
  share.folder = "/srv/Share/";
  share.size = 100;
  const std::vector<KX_UResourceClass> list{share};
  EXPECT_TRUE(FindShareRecord(list, "movie.mkv", "/SRV/share/", 100, kShareTypeZt));
  EXPECT_FALSE(FindShareRecord(list, "movie.mkv", "/srv/share/", 101, kShareTypeZt));
  EXPECT_FALSE(FindShareRecord(list, "movie.mkv", "/srv/share/", 100, kShareTypeJfile));
  EXPECT_FALSE(FindShareRecord(list, "movie.mkv ", "/srv/share/", 100, kShareTypeZt));
}

TEST(ClientRecords, DefaultsAndCopiesKeepEveryField) {
  const TorvaneNodeDataClass node;
  EXPECT_EQ(node.channel, -1);
  EXPECT_EQ(node.session_id, 0u);
  EXPECT_EQ(node.check_word, 0);
  EXPECT_EQ(node.basic.app_login_ok, 0);
  EXPECT_EQ(KX_TorvaneUnionTaskClass().slot, -1);

  std::vector<KX_TorvaneUnionTaskClass> tasks(5);
  for (int i = 0; i < 5; ++i) {
    tasks[i].size = 10 - i;
    tasks[i].last_error = "Error: " + std::to_string(i);
  }
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
  tasks.erase(tasks.begin() + 2);
  for (const KX_TorvaneUnionTaskClass& t : tasks) {
    EXPECT_EQ(t.last_error, "Error: " + std::to_string(10 - t.size)) << "a task keeps its own last error";
  }
}

}  // namespace
