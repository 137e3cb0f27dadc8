// The share command and the share editor's operations on the client state.
#include <gtest/gtest.h>

#include <algorithm>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/list_files.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/tests/engine_test_support.h"
#include "Ztp2p/zt_file_checks.h"

namespace client_test {
namespace {

class CountingTransfers : public ClientTransfers {
 public:
  bool BuildSlots(TorvaneClientState&) override { return true; }
  void StartAutoShare(TorvaneClientState&) override { ++auto_share_starts; }
  void StopAutoShareThread() override {}
  void StopAllTransferSlots() override {}
  void FreeSlots() override {}
  void OnTransferLine(int, const PeerPacket&, std::string_view) override {}
  std::vector<RunningResource> RunningUploads(size_t) override { return {}; }
  std::vector<RunningResource> RunningDownloads(size_t) override { return {}; }
  int auto_share_starts = 0;
};

class ShareWorld {
 public:
  ShareWorld() {
    fs::create_directories(dir / "torvaneset");
    fs::create_directories(files / "sub");
    state.data_folder = dir.Path();
  }

  size_t ProgressPosts() {
    const std::vector<SinkEvent> events = sink.TakeAll();
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const SinkEvent& e) {
      return e.kind == SinkEvent::kPost && e.message == WM_PROC_PROGRESS;
    }));
  }
  bool Logged(const std::string& part) const {
    const std::vector<std::string>& lines = state.log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  TempFolder dir;
  TempFolder files;
  QueueSink sink;
  TorvaneClientState state{sink, ""};
};

TEST(ShareCommand, EditorOkProcessesWaitingFilesAndSavesListAndAutoShare) {
  ShareWorld w;
  std::string pending;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    WriteFile(w.files / name, std::string(600000, name[0]));
    pending += std::string("0*") + (w.files / name) + "\r\n";
  }
  WriteFile(w.dir / kPendingShareFile, pending);

  bool shown = false;
  w.state.OnShare([&](ShareEditorState& editor) {
    shown = true;
    EXPECT_EQ(editor.dirty, 1) << "waiting files make the editor dirty";
    EXPECT_EQ(w.state.shares.items.size(), 3u);
    // The editor's OK runs the processing before it closes.
    EXPECT_TRUE(w.state.StartShareProcessing(0));
    w.state.WaitShareProcessing();
    editor.auto_share_on = 1;
    editor.auto_share_seconds = 100;
    editor.auto_share_start = 1700000000;
    editor.auto_share_file = w.state.shares.items[1];
    return true;
  });
  ASSERT_TRUE(shown);
  EXPECT_EQ(w.ProgressPosts(), 3u) << "one progress message per processed record";
  EXPECT_FALSE(fs::exists(w.dir / kPendingShareFile));
  EXPECT_EQ(w.state.auto_share.seed_seconds, 600);
  EXPECT_EQ(w.state.auto_share.enabled, 1);
  EXPECT_EQ(w.state.auto_share.loaded, 1);
  EXPECT_TRUE(fs::exists(w.dir / kAutoShareFile));

  std::vector<KX_UResourceClass> saved;
  ASSERT_TRUE(LoadShares(saved, w.dir / kShareFile, w.dir / kPendingShareFile));
  ASSERT_EQ(saved.size(), 3u);
  for (const KX_UResourceClass& share : saved) {
    EXPECT_TRUE(ztp2p::CheckZtUrlWithAllhash((share.folder + share.name).c_str(), share.link.c_str())) << share.name;
  }
}

TEST(ShareCommand, CancelledEditorAndStartedClientWriteNothing) {
  ShareWorld w;
  WriteFile(w.files / "a.bin", "abc");
  const std::string pending = "0*" + (w.files / "a.bin") + "\r\n";
  WriteFile(w.dir / kPendingShareFile, pending);
  w.state.OnShare([](ShareEditorState&) { return false; });
  EXPECT_EQ(ReadFile(w.dir / kPendingShareFile), pending);
  EXPECT_FALSE(fs::exists(w.dir / kShareFile));

  w.state.started = 1;
  bool shown = false;
  w.state.OnShare([&](ShareEditorState&) { return shown = true; });
  EXPECT_EQ(w.state.OnOpenShareDialogMsg([&](ShareEditorState&) { return shown = true; }), 0);
  EXPECT_FALSE(shown) << "the editor must not open while the client runs";
  EXPECT_FALSE(w.state.StartShareProcessing(0));
  EXPECT_EQ(w.state.AddShareFiles({w.files / "a.bin"}, true), -1);
  w.state.started = 0;
}

TEST(ShareCommand, ReportWhileRunningChoosesTheAutoShareFileAndStartsIt) {
  ShareWorld w;
  CountingTransfers transfers;
  w.state.transfers = &transfers;
  w.state.core = std::make_unique<FakeClientCore>();
  w.state.started = 1;
  KX_UResourceClass share;
  share.name = "x.bin";
  share.folder = w.files.Path();
  share.size = 10;
  share.link = "Zt:|x";
  w.state.shares.items.push_back(share);

  std::vector<int> modes;
  const ShareReportView report = [&](const std::vector<KX_UResourceClass>& copy, int mode) {
    modes.push_back(mode);
    EXPECT_EQ(copy.size(), 1u);
    return std::optional<ShareReportChoice>(ShareReportChoice{copy[0], 100});
  };
  bool editor_shown = false;
  w.state.OnShareKey([&](ShareEditorState&) { return editor_shown = true; }, report);
  EXPECT_FALSE(editor_shown);
  EXPECT_EQ(w.state.auto_share.enabled, 1);
  EXPECT_EQ(w.state.auto_share.seed_seconds, 100) << "the report keeps a short share time as chosen";
  EXPECT_EQ(w.state.auto_share.file.name, "x.bin");
  EXPECT_GT(w.state.auto_share.start_time, 0);
  EXPECT_EQ(transfers.auto_share_starts, 1);
  EXPECT_TRUE(fs::exists(w.dir / kAutoShareFile));

  w.state.OnShareKey(nullptr, report);
  EXPECT_EQ(modes, (std::vector<int>{1, 0})) << "once chosen, the report only lists";

  w.state.StopCore();
  w.state.transfers = nullptr;
  w.state.OnShareKey([&](ShareEditorState&) { return editor_shown = true; }, report);
  EXPECT_TRUE(editor_shown) << "without a core Ctrl+S opens the editor";
}

TEST(ShareCommand, AddedFilesBecomePendingSharesAndUnstorablePathsAreRefused) {
  ShareWorld w;
  WriteFile(w.files / "movie.mkv", "data");
  WriteFile(w.files / "empty.txt", "");
  WriteFile(w.files / "movie.mkv.ZT", "hash");
  WriteFile(w.files / "MOVIE.MKV", "data");
  WriteFile(w.files / "sub/deep.bin", "deep");
  ASSERT_EQ(w.state.AddShareFiles({w.files / "movie.mkv", w.files / "empty.txt", w.files / "movie.mkv.ZT",
                                   w.files / "missing.bin", w.files.Path() + "/MOVIE.MKV"},
                                  true),
            2);
  const std::vector<KX_UResourceClass>& shares = w.state.shares.items;
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].name, "movie.mkv");
  EXPECT_EQ(shares[0].folder, w.files.Path());
  EXPECT_EQ(shares[0].type, kShareTypeZt);
  EXPECT_EQ(shares[0].pending, 1);
  EXPECT_EQ(shares[1].type, kShareTypeJfile) << "an empty file is shared as Jfile";
  EXPECT_EQ(w.state.AddShareFiles({w.files / "movie.mkv"}, true), 0) << "listed already";
  EXPECT_EQ(w.state.AddShareFiles({w.files / "movie.mkv.ZT"}, false), 1);

  struct Bad {
    std::string name;
    const char* reason;
  };
  for (const Bad& bad : {Bad{"line\r\nbreak.bin", "control byte"}, Bad{"tab\tname", "control byte"},
                         Bad{"a<*:?~*>b", "separator"}, Bad{"a*??*b", "*??*"}, Bad{"back\\slash", "not one file"}}) {
    WriteFile(w.files / bad.name, "x");
    EXPECT_EQ(w.state.AddShareFiles({w.files / bad.name}, true), 0) << bad.name;
    EXPECT_TRUE(w.Logged(bad.reason)) << bad.name;
  }
  EXPECT_EQ(ShareFileRefusal("/srv/", "ok name.bin"), "");
  EXPECT_NE(ShareFileRefusal("/srv\n/", "ok.bin"), "");

  EXPECT_EQ(w.state.AddShareFolder(w.files.Path(), true), 1) << "only sub/deep.bin is new and storable";
  EXPECT_EQ(w.state.shares.items.back().name, "deep.bin");
  EXPECT_EQ(w.state.shares.items.back().folder, w.files.Path() + "sub/");

  const size_t before = w.state.shares.items.size();
  ASSERT_TRUE(w.state.RemoveShares({0, 2, 2, 99}));
  ASSERT_EQ(w.state.shares.items.size(), before - 2);
  EXPECT_EQ(w.state.shares.items[0].name, "empty.txt");
}

TEST(ShareCommand, EditorShareTimeIsStoredWithItsMinimum) {
  struct Case {
    int64_t chosen, stored;
  };
  for (const Case& c : {Case{-5, 0}, Case{0, 0}, Case{1, 600}, Case{599, 600}, Case{600, 600}, Case{7200, 7200}}) {
    EXPECT_EQ(StoredEditorShareSeconds(c.chosen), c.stored) << c.chosen;
  }
}

}  // namespace
}  // namespace client_test
