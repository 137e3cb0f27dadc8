// A task the client cannot save (the task file or its temporary file
// blocked, as on a full or unwritable data folder) is told to its asker and
// to the log, stays listed, and is saved with the next change that can be.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "TorvaneP2p/data/client_files.h"
#include "share/file_store.h"
#include "TorvaneP2p/data/list_files.h"
#include "TorvaneP2p/tests/test_support.h"
#include "TorvaneP2p/tests/tool/headless_client.h"

namespace {

namespace fs = std::filesystem;

struct Blocker {
  const char* name;
  const char* suffix;  // a folder at the task file's name plus this
};

class UnsavedTask : public testing::TestWithParam<Blocker> {};

TEST_P(UnsavedTask, IsToldToTheAskerAndTheLogAndStaysListed) {
  client_test::TempFolder dir;
  headless::HeadlessClient client(dir / "user", client_test::ShippedFolder());
  ASSERT_TRUE(client.Prepare(headless::ClientOptions{}));
  TorvaneClientState& state = client.state();
  const std::string task_file = state.DataPath(kTaskFile);
  std::string why;
  ASSERT_TRUE(client.QueueDownload(client_test::MadeLink("first.bin", 1000), &why));
  EXPECT_EQ(why, "") << "saved, nothing to tell";

  const std::string blocker = task_file + GetParam().suffix;
  fs::remove(blocker);
  fs::create_directory(blocker);
  ASSERT_TRUE(client.QueueDownload(client_test::MadeLink("second.bin", 2000), &why));
  EXPECT_NE(why.find("could not be saved"), std::string::npos) << why;
  EXPECT_NE(why.find(task_file), std::string::npos) << "names the file: " << why;
  EXPECT_EQ(why.find("Success"), std::string::npos) << "names the cause: " << why;
  EXPECT_EQ(state.log.Lines().back(), why);
  ASSERT_EQ(state.tasks.items.size(), 2u);
  EXPECT_EQ(state.tasks.items[1].name, "second.bin");

  // Once the folder can take it again, the next change saves both.
  fs::remove_all(blocker);
  ASSERT_TRUE(client.QueueDownload(client_test::MadeLink("third.bin", 3000), &why));
  EXPECT_EQ(why, "");
  std::vector<KX_TorvaneUnionTaskClass> loaded;
  KX_Lock lock;
  std::atomic<int64_t> serial{0};
  LoadTasks(lock, loaded, task_file, serial);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[1].name, "second.bin");
}

INSTANTIATE_TEST_SUITE_P(Blocked, UnsavedTask,
                         testing::Values(Blocker{"TheTaskFile", ""}, Blocker{"ItsTemporaryFile", kTempSuffix}),
                         [](const testing::TestParamInfo<Blocker>& info) { return info.param.name; });

}  // namespace
