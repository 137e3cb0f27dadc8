// The lists the client's start hands its core: with broadcasting off, no
// broadcast list at all rather than a made-up file name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/tests/fake_client_core.h"
#include "TorvaneP2p/tests/test_support.h"

namespace client_test {
namespace {

struct StartLists {
  std::vector<std::string> given;     // what the core got
  std::vector<std::string> the_files;  // the client's two broadcast files
};

StartLists BroadcastListsOfStart(bool broadcast_disabled) {
  QueueSink sink;
  TempFolder folder;
  fs::create_directories(folder / kSettingsFolderName);
  TorvaneClientState state(sink, folder.Path());
  state.data_folder = folder.Path();
  state.static_broadcast_file = folder / kStaticBroadcastFile;
  state.settings_file = folder / kSettingsFile;
  state.client_settings.Broadcast_Disable = broadcast_disabled ? 1 : 0;
  EXPECT_TRUE(state.WriteSettings());
  FakeClientCore* core = nullptr;
  state.core_factory = [&core] {
    auto made = std::make_unique<FakeClientCore>();
    core = made.get();
    return made;
  };
  EXPECT_TRUE(state.StartCore());
  StartLists lists;
  if (core != nullptr) lists.given = core->broadcast_lists;
  lists.the_files = {state.static_broadcast_file, state.auto_broadcast_file};
  state.StopCore();
  return lists;
}

TEST(ClientStartLists, BroadcastListsOnlyWhileBroadcastingIsOn) {
  EXPECT_EQ(BroadcastListsOfStart(true).given,
            (std::vector<std::string>{FakeClientCore::kNoList, FakeClientCore::kNoList}));
  const StartLists on = BroadcastListsOfStart(false);
  EXPECT_EQ(on.given, on.the_files);
  EXPECT_NE(on.the_files[1].find(kAutoBroadcastFile), std::string::npos) << on.the_files[1];
}

}  // namespace
}  // namespace client_test
