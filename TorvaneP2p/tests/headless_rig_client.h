// Whole headless clients (torvane_headless processes) in the hosts of the
// test rig: the helpers the rig tests that drive them share, and a fixture
// that makes the rig, a work folder per client and starts clients that know
// given peers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TorvaneP2p/tests/test_support.h"
#include "TorvaneP2p/tests/tool/tool_session.h"
#include "tests/rig/net_rig.h"

namespace client_test {

constexpr int64_t kMiB = 1048576;

// The port every client's core listens on.
constexpr uint16_t kClientCorePort = 65108;

// "ADDRESS PORT" of the client core in rig host `host`, over IPv4.
std::string PeerAt(int host);

// The last line of a command's answer (its "ok" or "error" line); empty
// when the tool went silent.
std::string Last(const std::vector<std::string>& lines);

// Writes `size` bytes of deterministic content, different for every seed
// and every MiB.
void MakeFile(const std::string& path, int64_t size, uint32_t seed);

// Whether the two files hold the same bytes; false when either is missing.
// Reads a MiB at a time, so that large files are not held in memory.
bool SameContent(const std::string& a, const std::string& b);

// One line of the tool's "tasks" answer,
// "task <index>|<state>|<paused>|<percent>|<slot>|<name>|<last error>", with
// " stage <stage> seeds <seeds> channels <channels>" after it while the
// task holds a download slot.
struct TaskRow {
  int index = -1;
  int state = -1;
  int paused = 0;
  int percent = 0;
  int slot = -1;
  std::string name;
  std::string last_error;
  // The slot's figures; -1 and 0 while the task holds no slot.
  int stage = -1;
  int seeds = 0;
  int channels = 0;
};

// The client's tasks, in list order.
std::vector<TaskRow> Tasks(headless::ToolSession& s);
// The client's first task; index -1 when it has none.
TaskRow FirstTask(headless::ToolSession& s);

// The text of the client's task list (states, per cent, stage, seeds,
// channels): it changes while its downloads get on.
std::string TasksText(headless::ToolSession& s);

// The tasks and the new log lines of a client, for failure messages.
std::string Dump(headless::ToolSession& s);

// A rig of hosts, a temporary folder with a work folder per client, and
// clients started in the hosts with the shipped program folder, a name, the
// interests 12, 22 and 32 and the peers they know.
class HeadlessRigTest : public ::testing::Test {
 protected:
  // Brings up `hosts` hosts, or skips the test when this machine cannot
  // make network namespaces (the caller checks IsSkipped()).
  void MakeRig(int hosts);

  // The work folder of client `name`, with its user folder "user/" made.
  std::string Work(const std::string& name);
  // The download folder of client `name`, with a final "/".
  std::string DownloadFolder(const std::string& name);

  // Starts the client `name` in `host` and sends it "start"; it knows the
  // nodes at `peers`. The caller owns it, so that the client can be ended
  // before what it uses goes away.
  std::unique_ptr<headless::ToolSession> StartScoped(int host, const std::string& name, const std::vector<int>& peers);
  // The same, kept until the test ends.
  headless::ToolSession& Start(int host, const std::string& name, const std::vector<int>& peers);

  std::unique_ptr<rig::NetRig> rig_;
  TempFolder folder_;
  // More command-line options for every client the fixture starts.
  std::vector<std::string> client_options_;
  std::vector<std::unique_ptr<headless::ToolSession>> sessions_;
};

}  // namespace client_test
