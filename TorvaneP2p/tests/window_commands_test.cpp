// The main window's commands without the window: the new-task and download
// commands with their questions, the keep-alive of the timer, the small
// accelerator commands and what the list clicks pick.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/engine/window_commands.h"
#include "TorvaneP2p/tests/engine_test_support.h"
#include "TorvaneP2p/transfer/task_commands.h"

namespace client_test {
namespace {

// Transfer threads as a test sets them; records whether the auto-share
// thread was stopped.
class FakeTransfers : public ClientTransfers {
 public:
  bool BuildSlots(TorvaneClientState&) override { return true; }
  void StartAutoShare(TorvaneClientState&) override {}
  void StopAutoShareThread() override { ++auto_share_stops; }
  void StopAllTransferSlots() override {}
  void FreeSlots() override {}
  void OnTransferLine(int, const PeerPacket&, std::string_view) override {}
  std::vector<RunningResource> RunningUploads(size_t) override { return {}; }
  std::vector<RunningResource> RunningDownloads(size_t) override { return {}; }
  TransferThreads Threads() override { return threads; }

  TransferThreads threads;
  int auto_share_stops = 0;
};

// A client state in a temporary data folder; `Start` gives it a fake core
// and fake transfers as a started client has them.
class CommandState : public ::testing::Test {
 protected:
  void Start() {
    auto owned = std::make_unique<FakeClientCore>();
    core = owned.get();
    state.core = std::move(owned);
    state.started = 1;
    state.transfers = &transfers;
  }
  std::vector<std::string> Lines() const { return state.log.Lines(); }
  std::vector<SinkEvent::Kind> Kinds(const std::vector<SinkEvent>& events) {
    std::vector<SinkEvent::Kind> kinds;
    for (const SinkEvent& e : events) kinds.push_back(e.kind);
    return kinds;
  }
  size_t TaskCount() {
    KX_LockGuard guard(state.tasks.lock);
    return state.tasks.items.size();
  }

  QueueSink sink;
  TempFolder folder;
  // Before the state, whose end stops the client.
  FakeTransfers transfers;
  TorvaneClientState state{sink, ""};
  FakeClientCore* core = nullptr;

 public:
  CommandState() {
    state.data_folder = folder.Path();
    std::filesystem::create_directories(folder / kSettingsFolderName);
  }
};

std::string NimbLink(const std::string& host, const std::string& name, int64_t size) {
  return "nimb:" + host + "|65108|Served file||8|" + std::to_string(size) + "|1A2B|3C4D*" + name;
}

// Records what the two dialogs of the new-task command were asked.
struct Dialogs {
  std::optional<std::string> typed;  // nullopt: the input dialog is cancelled
  bool ok = true;
  int link_asks = 0;
  std::vector<DownloadDialogFill> fills;

  NewTaskViews Views(const std::string& folder) {
    NewTaskViews views;
    views.ask_link = [this] {
      ++link_asks;
      return typed;
    };
    views.ask_options = [this, folder](const DownloadDialogFill& fill) -> std::optional<DownloadOptions> {
      fills.push_back(fill);
      if (!ok) return std::nullopt;
      DownloadOptions options;
      options.folder = folder;
      return options;
    };
    return views;
  }
};

TEST_F(CommandState, NewTaskAsksBeforeClipboardLinksAndOffersTheStart) {
  const std::string zt = MadeUpZtLink("first file.bin", 5000);
  const std::string nimb = NimbLink("10.1.2.3", "second.bin", 7000);
  const std::string clipboard = zt + "\r\nnot a link\r\n" + nimb;
  const std::string kStartQuestion = "Do you want to run torvane core now?";

  // Stopped, both questions answered OK: the clipboard question, the list
  // form of the dialog, two tasks in order, the start question and the
  // start asked for.
  Dialogs dialogs;
  EXPECT_EQ(RunNewTask(state, clipboard, dialogs.Views(folder.Path())), 2);
  std::vector<SinkEvent> events = sink.TakeAll();
  ASSERT_EQ(Kinds(events), (std::vector<SinkEvent::Kind>{SinkEvent::kAsk, SinkEvent::kAsk, SinkEvent::kPost}));
  EXPECT_EQ(events[1].text, kStartQuestion);
  EXPECT_EQ(events[2].message, WM_START_CORE);
  EXPECT_EQ(dialogs.link_asks, 0);
  ASSERT_EQ(dialogs.fills.size(), 1u);
  EXPECT_EQ(dialogs.fills[0].name, kManyResourcesName);
  EXPECT_EQ(dialogs.fills[0].link, "--");
  EXPECT_EQ(dialogs.fills[0].names, (std::vector<std::string>{"first file.bin", "second.bin"}));
  EXPECT_EQ(dialogs.fills[0].sizes, (std::vector<int64_t>{5000, 7000}));
  {
    KX_LockGuard guard(state.tasks.lock);
    ASSERT_EQ(state.tasks.items.size(), 2u);
    EXPECT_EQ(state.tasks.items[0].name, "first file.bin");
    EXPECT_EQ(state.tasks.items[1].type, kTaskTypeNimb);
  }

  // The clipboard question answered Cancel: its links are dropped and the
  // input dialog asks; Cancel there ends the command quietly.
  sink.answer = false;
  Dialogs cancelled;
  cancelled.typed = std::nullopt;
  EXPECT_EQ(RunNewTask(state, clipboard, cancelled.Views(folder.Path())), -1);
  EXPECT_EQ(Kinds(sink.TakeAll()), std::vector<SinkEvent::Kind>{SinkEvent::kAsk});
  EXPECT_EQ(cancelled.link_asks, 1);
  EXPECT_TRUE(cancelled.fills.empty());

  // A link handed over is taken without the question; the flag is
  // cleared; one link fills the dialog's single form. The start question
  // (Cancel now) starts nothing.
  const std::string third = MadeUpZtLink("third.bin", 300);
  state.hand_over = 1;
  Dialogs handed;
  EXPECT_EQ(RunNewTask(state, third, handed.Views(folder.Path())), 1);
  EXPECT_EQ(state.hand_over, 0);
  events = sink.TakeAll();
  ASSERT_EQ(Kinds(events), std::vector<SinkEvent::Kind>{SinkEvent::kAsk});
  EXPECT_EQ(events[0].text, kStartQuestion);
  ASSERT_EQ(handed.fills.size(), 1u);
  EXPECT_EQ(handed.fills[0].name, "third.bin");
  EXPECT_EQ(handed.fills[0].link, third);
  EXPECT_EQ(handed.fills[0].size, 300);
  EXPECT_TRUE(handed.fills[0].names.empty());
}

TEST_F(CommandState, NewTaskTypedLinksAndTheNoLinkMessage) {
  struct Case {
    const char* what;
    std::string typed;
    int added;
    std::vector<SinkEvent::Kind> events;
  } cases[] = {
      {"seven characters end quietly", "zt:abcd", -1, {}},
      {"eight characters that are no link", "no links", -1, {SinkEvent::kMessage}},
      {"a Zt link of size 0 is refused", MadeUpZtLink("empty.bin", 0), -1, {SinkEvent::kMessage}},
      // Started: no start question after the task.
      {"a typed link makes its task", "  " + MadeUpZtLink("typed.bin", 99) + " ", 1, {}},
  };
  Start();
  for (const Case& c : cases) {
    Dialogs dialogs;
    dialogs.typed = c.typed;
    EXPECT_EQ(RunNewTask(state, "", dialogs.Views(folder.Path())), c.added) << c.what;
    EXPECT_EQ(Kinds(sink.TakeAll()), c.events) << c.what;
    EXPECT_EQ(dialogs.link_asks, 1) << c.what;
  }
  EXPECT_EQ(TaskCount(), 1u);
}

TEST_F(CommandState, NimbServerBecomesAPeerOnlyWhileStarted) {
  DownloadOptions options;
  options.folder = folder.Path();
  // Stopped: the task is made, no peer.
  ASSERT_EQ(AddTasksFromLinks(state, {NimbLink("10.1.2.3", "a.bin", 10)}, options), 1);
  Start();
  ASSERT_EQ(AddTasksFromLinks(state, {NimbLink("10.1.2.4", "b.bin", 20)}, options), 1);
  ASSERT_EQ(core->added_peers.size(), 1u);
  EXPECT_FALSE(core->added_peers[0].ipv6);
  EXPECT_EQ(core->added_peers[0].port, kNimbServerPeerPort);
  uint32_t address = 0;
  std::memcpy(&address, core->added_peers[0].address.data(), 4);
  EXPECT_EQ(address, 0x0A010204u);
  // An IPv6 client takes no IPv4 server; the task is still made. So does a
  // download from the results.
  state.core_settings.NetProtocol = 6;
  ASSERT_EQ(AddTasksFromLinks(state, {NimbLink("10.1.2.5", "c.bin", 30)}, options), 1);
  state.core_settings.NetProtocol = 4;
  KX_TorvaneUnionResClass result;
  result.type = kTaskTypeNimb;
  result.name = "d.bin";
  result.size = 40;
  result.link = NimbLink("10.1.2.6", "d.bin", 40);
  state.results.Append(result);
  ASSERT_EQ(AddTasksFromResults(state, {0}, options), 1);
  ASSERT_EQ(core->added_peers.size(), 2u);
  std::memcpy(&address, core->added_peers[1].address.data(), 4);
  EXPECT_EQ(address, 0x0A010206u);

  // The host: after "nimb:" up to "|", 4 to 219 characters, cut at "?".
  EXPECT_EQ(NimbServerHost("nimb:example.org?x=1|rest"), "example.org");
  EXPECT_EQ(NimbServerHost("nimb:abc|rest"), "");
  EXPECT_EQ(NimbServerHost("nimb:" + std::string(219, 'h') + "|x"), std::string(219, 'h'));
  EXPECT_EQ(NimbServerHost("nimb:" + std::string(220, 'h') + "|x"), "");
}

TEST_F(CommandState, ResultDownloadFillsTheDialogFromFileResultsOnly) {
  KX_TorvaneUnionResClass web, zt;
  web.type = 4;
  web.name = "Web";
  web.link = "http://example.org/";
  zt.type = kTaskTypeZt;
  zt.name = "song.bin";
  zt.size = 1234;
  zt.link = MadeUpZtLink("song.bin", 1234);
  state.results.Append(web);
  state.results.Append(zt);
  std::vector<DownloadDialogFill> fills;
  auto ask = [&](const DownloadDialogFill& fill) -> std::optional<DownloadOptions> {
    fills.push_back(fill);
    DownloadOptions options;
    options.folder = folder.Path();
    return options;
  };
  EXPECT_EQ(RunResultDownload(state, {0}, ask), -1) << "a web site alone is no download";
  EXPECT_TRUE(fills.empty());
  EXPECT_EQ(RunResultDownload(state, {0, 1}, ask), 1);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].name, "song.bin");
  EXPECT_EQ(fills[0].link, zt.link);
  EXPECT_TRUE(fills[0].names.empty());
  // No start question after a download from the results.
  EXPECT_TRUE(sink.TakeAll().empty());
}

TEST_F(CommandState, NatKeepAliveFollowsItsGapAndAlternates) {
  Start();
  struct Case {
    int32_t gap;
    std::vector<int64_t> ticks;
    std::vector<int32_t> modes;
  } cases[] = {
      {0, {1000, 5000}, {}},
      {28, {1000, 5000}, {}},
      {29, {1028, 1029, 1030, 1058, 1090}, {1, 2, 1}},
  };
  for (const Case& c : cases) {
    core->nat_keep_modes.clear();
    state.client_settings.Nat_Timegap = c.gap;
    state.last_keep_alive_time = 1000;
    state.keep_alive_toggle = 0;
    for (int64_t now : c.ticks) KeepNatAlive(state, now);
    EXPECT_EQ(core->nat_keep_modes, c.modes) << "gap " << c.gap;
  }
  EXPECT_EQ(Lines().back(), "Keep nat alive broadcast:3");
}

TEST_F(CommandState, AutoShareKillWaitsThreeHundredSecondsAfterTheThreadStarted) {
  Start();
  transfers.threads.slots_built = true;
  transfers.threads.auto_share_started = 10000;
  state.auto_share.enabled = 1;
  state.auto_share.running = 1;
  const std::string file = state.DataPath(kAutoShareFile);
  WriteFile(file, "chosen\n");

  KillAutoShare(state, 10299);
  EXPECT_EQ(Lines().back(), "Please wait 300 seconds after auto share thread start");
  EXPECT_EQ(transfers.auto_share_stops, 0);
  EXPECT_EQ(state.auto_share.enabled, 1);
  EXPECT_TRUE(std::filesystem::exists(file));

  KillAutoShare(state, 10300);
  EXPECT_EQ(Lines().back(), "Success kill the auto share thread, and delete auto share file");
  EXPECT_EQ(transfers.auto_share_stops, 1);
  EXPECT_EQ(state.auto_share.enabled, 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Once it is off there is nothing to end.
  const size_t lines = Lines().size();
  KillAutoShare(state, 20000);
  EXPECT_EQ(Lines().size(), lines);
}

TEST_F(CommandState, AutoShareInfoDebugReportAndVersions) {
  ShowAutoShareInfo(state);
  EXPECT_EQ(Lines().back(), "Auto resource not ready now");
  state.auto_share.enabled = 1;
  state.auto_share.file.size = 4096;
  state.auto_share.file.folder = "/srv/share/";
  state.auto_share.file.name = "auto file.bin";
  state.auto_share.file.link = "zt:the-link";
  state.log.Clear();
  ShowAutoShareInfo(state);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Auto resource size:4096 Bytes", "/srv/share/auto file.bin",
                                               "zt:the-link"}));

  // Stopped: the versions and the status only.
  state.log.Clear();
  ToggleDebugMode(state);
  EXPECT_EQ(state.debug_mode.load(), 1);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Torvane protocol version:1.50 [release:1], basic version allowed:1.00");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Ztp2p\.dll version: \d{4}\.\d{2}\.\d{2})"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(TorvaneCore\.dll version: \d+\.\d{2})"))) << lines[2];
  EXPECT_EQ(lines[3], "Status=Normal Acode=0 Broadcast=Yes");

  // Started: the threads, the sessions and the queues too.
  Start();
  state.auto_share.running = 1;
  state.auto_share.transfer_port = 7001;
  transfers.threads.uploads = {0, 2};
  transfers.threads.downloads = {1};
  state.advertisement_queue.items = {"http://a.example/", "http://b.example/"};
  state.deny_list = {"deny.example"};
  state.client_settings.Broadcast_Disable = 1;
  state.log.Clear();
  ToggleDebugMode(state);
  EXPECT_EQ(state.debug_mode.load(), 0);
  lines = Lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[3], "Status=Normal Acode=0 Broadcast=No");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"Auto share thread :Started , filesize=4096 , port=7001",
                                      "Upload thread 0 is active now", "Upload thread 2 is active now",
                                      "Download thread 1 is active now", "Total active port session:7",
                                      "Total active pasv session:5", "Total 2 html adv in array ,black site :1"}));
}

TEST_F(CommandState, LocalAddressAndDump) {
  EXPECT_EQ(ShowLocalAddress(state), "");
  EXPECT_FALSE(DumpSessions(state));
  Start();
  core->local_ipv4 = 0xC0A80105;  // 192.168.1.5
  core->mapped_ipv4 = 0x5DB8D822;  // 93.184.216.34
  core->bound_port_ = 65108;
  core->mapped_port_ = 40000;
  EXPECT_EQ(ShowLocalAddress(state), "Local : 192.168.1.5 Port=65108 , Mapped : 93.184.216.34. Port=40000");
  EXPECT_EQ(Lines().back(), "Local : 192.168.1.5 Port=65108 , Mapped : 93.184.216.34. Port=40000");
  state.core_settings.NetProtocol = 6;
  core->local_ipv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ShowLocalAddress(state), "Local : 120.b80d.0.0.0.0.0.100 Port=65108 Mapped : 0.0.0.0.0.0.0.0 Port=40000");

  ASSERT_TRUE(DumpSessions(state));
  ASSERT_EQ(core->dumps.size(), 1u);
  EXPECT_EQ(core->dumps[0].first, folder.Path() + "nimbdump.txt");
  EXPECT_FALSE(core->dumps[0].second);

}

TEST_F(CommandState, ClicksPickTheirRowsAndFolders) {
  KX_TorvaneUnionResClass site, denied, file, ftp;
  site.type = denied.type = ftp.type = 4;
  site.link = "HTTP://open.example/";
  denied.link = "http://deny.example/page";
  ftp.link = "ftp://files.example/";
  file.type = kTaskTypeZt;
  file.name = "named.bin";
  file.link = "http://not-a-site.example/";
  for (const KX_TorvaneUnionResClass& r : {site, denied, file, ftp}) state.results.Append(r);
  state.deny_list = {"deny.example"};
  EXPECT_EQ(WebsitesToOpen(state, {0, 1, 2, 3, 9}), std::vector<std::string>{site.link});

  // The name column of a row names its result; any other column or a
  // row below the last names nothing.
  EXPECT_EQ(ResultNameClicked(state, 2, 2), std::optional<std::string>("named.bin"));
  EXPECT_EQ(ResultNameClicked(state, 2, 4), std::nullopt);
  EXPECT_EQ(ResultNameClicked(state, 4, 2), std::nullopt);
  EXPECT_EQ(ResultNameClicked(state, -1, 2), std::nullopt);

  // Open folder: the first chosen task's, else the default save folder.
  state.client_settings.Sys_DefaultSaveTo = "/data/saved";
  DownloadOptions one, two;
  one.folder = "/data/one/";
  two.folder = "/data/two/";
  ASSERT_EQ(AddTasksFromLinks(state, {MadeUpZtLink("t1.bin", 10)}, one), 1);
  ASSERT_EQ(AddTasksFromLinks(state, {MadeUpZtLink("t2.bin", 20)}, two), 1);
  EXPECT_EQ(TaskFolderToOpen(state, {}), "/data/saved/");
  EXPECT_EQ(TaskFolderToOpen(state, {1, 0}), "/data/two/");
  EXPECT_EQ(TaskFolderToOpen(state, {5}), "");
  state.client_settings.Sys_DefaultSaveTo.clear();
  EXPECT_EQ(TaskFolderToOpen(state, {}), folder.Path() + "download/");

  // A log line is copied unless it is empty or longer than 3000 characters.
  const std::vector<std::string> log = {"a line", "", std::string(3000, 'x'), std::string(3001, 'x')};
  EXPECT_EQ(LogLineToCopy(log, 0), std::optional<std::string>("a line"));
  EXPECT_EQ(LogLineToCopy(log, 1), std::nullopt);
  EXPECT_EQ(LogLineToCopy(log, 2), std::optional<std::string>(log[2]));
  EXPECT_EQ(LogLineToCopy(log, 3), std::nullopt);
  EXPECT_EQ(LogLineToCopy(log, 4), std::nullopt);
}


TEST_F(CommandState, AdvertisementsComeOneAtATimeAndDeniedOnesAreDropped) {
  const std::string first = "http://a.example/page";  // 21 characters: the next is taken at tick 60 + 21 + 1
  state.advertisement_queue.items = {first, "http://deny.example/x", "http://c.example/"};
  state.deny_list = {"deny.example"};
  state.log.Clear();
  const auto tick_until_taken = [&](int limit) {
    for (int tick = 1; tick <= limit; ++tick) {
      const size_t before = state.advertisement_queue.items.size();
      std::optional<std::string> shown = NextAdvertisement(state);
      if (state.advertisement_queue.items.size() != before) return std::make_pair(tick, shown);
      EXPECT_FALSE(shown.has_value());
    }
    return std::make_pair(0, std::optional<std::string>());
  };
  EXPECT_EQ(tick_until_taken(200), std::make_pair(61, std::optional<std::string>(first)));
  EXPECT_EQ(Lines(), std::vector<std::string>{first});
  EXPECT_EQ(tick_until_taken(200), std::make_pair(82, std::optional<std::string>())) << "a denied address was shown";
  EXPECT_EQ(Lines().size(), 1u) << "a denied address was logged";
  EXPECT_EQ(tick_until_taken(200).second, std::optional<std::string>("http://c.example/"));
  EXPECT_EQ(tick_until_taken(200).first, 0) << "an empty queue gave an address";
}

}  // namespace
}  // namespace client_test
