// The notices that the overlay core and the transfer library raise inside
// their shared libraries show as lines of the window's log list: a peer of
// the settings that the network kind refuses (the core) and the blocks of a
// resumed download's data file that are kept (the transfer library). The
// window runs alone in a rig host, so its start binds its port there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TorvaneP2p/data/data_folder.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_link.h"
#include "transfer_formats/zt_types.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

// Four blocks, the last one short.
constexpr int64_t kResumedSize = 3 * ztp2p::kZtBlockSize + 1000;

class LibraryNotices : public ClientWindowTest {
 protected:
  void SetUp() override { MakeRigAndWork(1, "library_notices"); }
};

TEST_F(LibraryNotices, OfTheCoreAndOfTheTransferLibraryShowInTheLogList) {
  // A file hashed as its seed would, and a download of it left behind by an
  // earlier run: its hash file and a data file of the right size whose
  // first three blocks are whole, with no progress file to list them.
  const fs::path source = work_ / "source" / "resumed.bin";
  fs::create_directories(source.parent_path());
  MakeFile(source.string(), kResumedSize, 31);
  char link[ztp2p::kZtLinkBufferBytes] = {};
  int64_t size = 0;
  uint32_t blocks = 0;
  int32_t hashed = 0;
  uint8_t stop = 0;
  ASSERT_TRUE(TZT2_DirectMakeZtFromFile(source.c_str(), link, &size, &blocks, &hashed, &stop, 1, 0));
  ASSERT_EQ(blocks, 4u);

  const std::string user = User();
  const std::string download = DataFolderFor(user) + "download/";
  fs::create_directories(download);
  fs::copy_file(source.string() + ztp2p::kZtHashExt, download + "resumed.bin" + ztp2p::kZtHashExt);
  std::string data = ReadAll(source.string());
  std::fill(data.begin() + 3 * ztp2p::kZtBlockSize, data.end(), '\0');
  std::ofstream(download + "resumed.bin" + ztp2p::kZtTempExt, std::ios::binary).write(data.data(), kResumedSize);

  // A peer of the settings with a public address, in a client of the local
  // network kind.
  headless::ClientOptions client_options;
  client_options.user_name = "notices";
  client_options.accept_peer_type = 1;
  client_options.peers = {"203.0.113.9 65108"};
  ASSERT_TRUE(PrepareClientFolder(user, client_options));
  ASSERT_TRUE(EnterHost(0));
  window_ = OpenClientWindow(user, wxPoint(60, 60));
  DownloadOptions download_options;
  download_options.folder = download;
  ASSERT_EQ(AddTasksFromLinks(window_->State(), {link}, download_options), 1);

  QueueCommand(ID_MENU_START);
  const std::vector<std::string> notices = {
      "Warning: peer 203.0.113.9 refused: the network kind is local (AcceptPeerType=1) and its address is a public "
      "one",
      "Info: 3 blocks of " + download + "resumed.bin that its progress file did not list match their hash and are "
      "kept"};
  for (const std::string& notice : notices)
    EXPECT_TRUE(RunEventsUntil([&] { return LogListHas(*window_, notice); }, 20000))
        << "not in the log list: " << notice;
}

}  // namespace
