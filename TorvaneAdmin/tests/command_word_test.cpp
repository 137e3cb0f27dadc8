// The command word between the tool and a server that takes it at the same
// moment: every command the tool leaves is taken exactly once, none is lost
// and none is taken twice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TorvaneAdmin/remote_commands.h"
#include "TorvaneAdmin/service_control.h"
#include "base/AuthStatusBlock.h"
#include "base/Jq_WinMapFile.h"

namespace {

TEST(CommandWordConcurrent, EveryCommandIsTakenExactlyOnce) {
  const std::string name = "Global\\AdminCommandTest_" + std::to_string(getpid());
  Jq_MapSecurity security{kStatusBlockMode};
  Jq_WinMapFile server_block;
  server_block.SetName(name.c_str());
  server_block.SetCreateMode(true);
  server_block.SetMaxSize(0, kAuthStatusBlockBytes);
  server_block.SetSecurity(&security);
  ASSERT_TRUE(server_block.Open());
  auto* block = static_cast<AuthStatusBlock*>(server_block.GetView());

  constexpr int64_t kCommands = 300;
  std::atomic<bool> done{false};
  std::vector<int64_t> taken;
  std::thread server([&] {
    // The server's pass: take whatever is there.
    while (!done.load() || AuthStatusLoad(block->control) != 0) {
      const int64_t command = AuthStatusTakeControl(*block);
      if (command != 0) taken.push_back(command);
      std::this_thread::yield();
    }
  });
  const StatusBlockPlace place{name, kAuthStatusBlockBytes, -1};
  int pending = 0;
  for (int64_t command = 1; command <= kCommands;) {
    const RemoteCommandReport report = SendAuthCommand(kServiceRunning, command, place);
    if (report.written) {
      ++command;
    } else {
      ASSERT_NE(report.row.find("not yet taken"), std::string::npos) << report.row;
      ++pending;
    }
  }
  done = true;
  server.join();
  ASSERT_EQ(taken.size(), static_cast<size_t>(kCommands)) << "commands were lost or taken twice";
  for (int64_t i = 0; i < kCommands; ++i) ASSERT_EQ(taken[static_cast<size_t>(i)], i + 1);
  RecordProperty("retries", pending);
}

}  // namespace
