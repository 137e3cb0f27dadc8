// The node and search commands of the main window against a fake core, and
// the models behind the node and result tabs: row texts, sorting, merging.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TorvaneP2p/engine/node_list.h"
#include "TorvaneP2p/engine/search_result_list.h"
#include "TorvaneP2p/tests/engine_test_support.h"
#include "platform/clock.h"

namespace client_test {
namespace {

// A started client state whose core is a fake with 15 logged-in port
// sessions, all of them in the node list.
class CommandWorld {
 public:
  CommandWorld() {
    auto owned = std::make_unique<FakeClientCore>();
    core = owned.get();
    state.core = std::move(owned);
    state.started = 1;
    state.command_pause = [](uint32_t) {};
    state.core_settings.MyNetType = 2;
    state.core_settings.MaxPortChannel = FakeClientCore::kPortSlots;
    for (int32_t i = 0; i < 15; ++i) {
      FakeSession& s = core->Open(i, 1, 100 + i, 0x0A000000u + static_cast<uint32_t>(i), true);
      TorvaneNodeDataClass node;
      node.channel = i;
      node.session_id = static_cast<uint32_t>(s.session_id);
      node.check_word = s.check_word;
      state.nodes.push_back(node);
    }
  }
  ~CommandWorld() { TestClock::Reset(); }

  std::vector<std::string> Lines() const { return state.log.Lines(); }
  std::vector<FakeSend> TakeSends() {
    std::vector<FakeSend> out;
    out.swap(core->sends);
    return out;
  }

  QueueSink sink;
  TorvaneClientState state{sink, ""};
  FakeClientCore* core = nullptr;
};

TEST(NodeCommands, DumpIsForOneNodeAndNotTwiceWithinThreeSeconds) {
  CommandWorld w;
  w.state.OnDumpResource({3, 4});
  EXPECT_TRUE(w.TakeSends().empty()) << "two nodes chosen";
  w.state.OnDumpResource({3});
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "DUMP 2 0");
  EXPECT_EQ(sent[0].index, 3);
  EXPECT_EQ(sent[0].wait_ms, 2);
  TestClock::Advance(2000);
  w.state.OnDumpResource({3});
  EXPECT_TRUE(w.TakeSends().empty());
  EXPECT_EQ(w.Lines().back(), "Require denied . try it later");
  w.state.OnDumpResource({4});
  EXPECT_EQ(w.TakeSends().size(), 1u);
}

TEST(NodeCommands, PressAndResourceShareTheirTwoSecondGuard) {
  CommandWorld w;
  w.state.OnNodeResource({5});
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "FIND 0 0 0 -1 0 0 0 0 0 0 0 0 0 **");
  w.state.OnNodePress({2, 5});
  EXPECT_TRUE(w.TakeSends().empty()) << "node 5 was asked a moment ago";
  EXPECT_EQ(w.Lines().back(), "Require denied . try it later");
  w.state.OnNodeResource({1});
  w.TakeSends();
  w.state.OnNodePress({2, 5});
  sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "PROM 0 0 0");
  EXPECT_EQ(w.Lines().back(), "Success send [2] task command");
}

TEST(NodeCommands, SwapUploadDisconnectAndMessagesReachTheChosenNodes) {
  CommandWorld w;
  std::vector<int> all;
  for (int i = 0; i < 15; ++i) all.push_back(i);
  w.state.OnNodeSwap(all);
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0].text, "SWAP 0 4 1 15 16 0 255 0|");
  EXPECT_EQ(w.Lines().back(), "Success send [10] swap command");

  w.state.OnNodeUpload({1, 99});
  EXPECT_EQ(w.TakeSends().at(0).text, "TASK 0 0 0");
  EXPECT_EQ(w.Lines().back(), "Success send [1] task command") << "an index outside the nodes is skipped";

  // A text past the line's room is cut at a whole character.
  const std::string long_text = std::string(1388, 'a') + "\xC3\xA9" + "tail";
  w.state.OnNodeMessage({0, 1}, [&] { return std::optional<std::string>(long_text); });
  sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "MSGS " + std::string(1388, 'a'));
  EXPECT_EQ(w.Lines().back(), "Success send [2] messages");
  w.state.OnNodeMessage({0}, [] { return std::optional<std::string>(); });
  EXPECT_TRUE(w.TakeSends().empty()) << "cancelled";

  w.state.OnNodeDisconnect({2, 3});
  EXPECT_EQ(w.core->aborts.size(), 2u);
  EXPECT_EQ(w.Lines().back(), "Success abort [2] sessions");
}

TEST(NodeCommands, BroadcastMessageWaitsSeventyTwoSecondsBetweenTwo) {
  CommandWorld w;
  int asked = 0;
  auto ask = [&] {
    ++asked;
    return std::optional<std::string>("to all");
  };
  w.state.OnBroadcastMessage(ask);
  EXPECT_EQ(w.TakeSends().size(), 15u);
  TestClock::Advance(60'000);
  w.state.OnBroadcastMessage(ask);
  EXPECT_EQ(asked, 1) << "the dialog is not shown when it is too early";
  EXPECT_EQ(w.Lines().back(), "Time is not ready for broadcast");
  TestClock::Advance(13'000);
  w.state.OnBroadcastMessage(ask);
  EXPECT_EQ(w.TakeSends().at(0).text, "MSGB to all");
}

TEST(NodeCommands, PingLogsEveryLineSent) {
  CommandWorld w;
  w.state.OnPing({0, 14});
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text.substr(0, 5), "PING ");
  w.state.log.OnLogQueued();
  ASSERT_EQ(w.Lines().size(), 2u);
  EXPECT_NE(w.Lines()[1].find("detail=[14] 114 " + std::to_string(0x1000 + 14)), std::string::npos)
      << w.Lines()[1];
}

TEST(SearchCommands, KeywordSearchGoesToEveryLoggedInSessionUpToTheLimit) {
  CommandWorld w;
  for (int32_t i = 3; i < 15; ++i) w.core->Slot(i, 1).basic.app_login_ok = 0;
  EXPECT_EQ(w.state.OnSearch("   "), 3);
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text, "FIND 0 0 0 -1 0 0 0 0 0 0 0 0 0 **");
  EXPECT_EQ(sent[0].kind, FakeSend::kBySessionNum);
  EXPECT_EQ(w.state.search_options.max_nodes, FakeClientCore::kPortSlots);
  EXPECT_EQ(w.state.search_options.start_node, 0) << "100 lies outside the channels";
  EXPECT_EQ(w.Lines().back(), "Search: total send search msg to 3 nodes , key=*");

  w.state.search_options.resource_type = 0;
  w.state.search_options.min_size = 100;
  w.state.search_options.max_nodes = 2;
  EXPECT_EQ(w.state.OnSearch(" abc "), 2);
  sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "FIND 0 0 0 0 0 0 0 0 0 0 0 64 0 *abc");
}

TEST(SearchCommands, KeySearchNeedsASizeAndCutsLongKeysToEveryName) {
  CommandWorld w;
  EXPECT_EQ(w.state.OnKeySearch("abc", 0, 0), -1);
  EXPECT_TRUE(w.TakeSends().empty());
  EXPECT_TRUE(w.Lines().empty());
  EXPECT_EQ(w.state.OnKeySearch(std::string(200, 'k'), 1000, 2), 2);
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "SFND 3E8 *");
  EXPECT_EQ(w.Lines().back(), "Success send 2 key search commands");
}

TEST(SearchCommands, AutoShareAnnouncementOnlyWhileItRuns) {
  CommandWorld w;
  w.state.auto_share.file.size = 1000;
  w.state.auto_share.file.link = MadeUpZtLink("auto.bin", 1000);
  EXPECT_EQ(w.state.BroadcastAutoShare(), 0);
  w.state.auto_share.enabled = 1;
  w.state.auto_share.running = 1;
  EXPECT_EQ(w.state.BroadcastAutoShare(), 15);
  EXPECT_EQ(w.TakeSends().at(0).text, "AWFD 0 0 0 3E8 0*" + w.state.auto_share.file.link);
  EXPECT_EQ(w.Lines().back(), "BroadCast auto share resource , total:15\\n");
}

TEST(NodeListModel, SnapshotTakesLoggedInPortSessionsOnlyWhileStarted) {
  CommandWorld w;
  w.core->Slot(2, 1).basic.app_login_ok = 0;
  std::strcpy(w.core->Slot(0, 1).advance.user_name, "alice");
  EXPECT_EQ(w.state.FillNodeList(), 14);
  EXPECT_EQ(std::string(w.state.nodes[0].advance.user_name), "alice");
  EXPECT_EQ(w.state.nodes[2].channel, 3);
  w.state.started = 0;
  EXPECT_EQ(w.state.FillNodeList(), 0);
  EXPECT_EQ(w.state.nodes.size(), 14u) << "the last snapshot stays";
}

TorvaneNodeDataClass Node(const char* name, int64_t user_id, uint8_t type, uint32_t load) {
  TorvaneNodeDataClass n;
  std::strncpy(n.advance.user_name, name, sizeof n.advance.user_name - 1);
  n.advance.user_id = static_cast<uint64_t>(user_id);
  n.advance.load = load;
  n.basic.attribute[3] = type;
  return n;
}

TEST(NodeListModel, RowsShowSizesImagesAndVersion) {
  EXPECT_EQ(NodeShareSizeText(1048575), "1024.00KB");
  EXPECT_EQ(NodeShareSizeText(1048576), "1.00MB");
  EXPECT_EQ(NodeShareSizeText(1073741823), "1024.00MB");
  EXPECT_EQ(NodeShareSizeText(1073741824), "1.00GB");
  EXPECT_EQ(NodeRowImage(Node("a", 0, 0, 0)), kNodeImageUser);
  EXPECT_EQ(NodeRowImage(Node("a", -1, 1, 0)), kNodeImageServer);
  EXPECT_EQ(NodeRowImage(Node("a", -1, 2, 0)), kNodeImageGuest);

  HobbyTable hobbies;
  hobbies[3] = "Music";
  TorvaneNodeDataClass n = Node("bob", 42, 2, 7);
  n.basic.protocol_version = 150;
  n.basic.attribute[0] = 100;
  n.basic.attribute[4] = 3;
  n.advance.port_channel_count = 256;
  const auto row = NodeRowTexts(n, 5, hobbies, true);
  EXPECT_EQ(row[3], "Server");
  EXPECT_EQ(row[6], "Private mode");
  EXPECT_EQ(row[7], "3:Music 0: 0:");
  EXPECT_EQ(row[9], "100Mbps");
  EXPECT_EQ(row[10], "1.50");
  EXPECT_EQ(row[14], "7 : 256");
  EXPECT_NE(NodeDetailText(row).find("\r\n Soft version=1.50"), std::string::npos);
  const auto nameless = NodeRowTexts(Node("", -1, 0, 0), 0, hobbies, false);
  EXPECT_EQ(nameless[3], "PC");
  EXPECT_TRUE(nameless[4].empty() && nameless[10].empty()) << "a node without a name shows four columns";
}

TEST(NodeListModel, ColumnClicksToggleTheDirectionAndKeepEqualRowsInOrder) {
  QueueSink sink;
  TorvaneClientState state(sink, "");
  state.nodes = {Node("b", 1, 0, 5), Node("a", 2, 0, 5), Node("c", 3, 0, 9)};
  state.SortNodeList(14);
  EXPECT_EQ(std::string(state.nodes[0].advance.user_name), "c") << "the first click sorts descending";
  EXPECT_EQ(std::string(state.nodes[1].advance.user_name), "b") << "equal keys keep their order";
  state.SortNodeList(14);
  EXPECT_EQ(std::string(state.nodes[0].advance.user_name), "b");
  EXPECT_EQ(std::string(state.nodes[2].advance.user_name), "c");
  state.SortNodeList(0);
  EXPECT_EQ(std::string(state.nodes[0].advance.user_name), "c");
}

KX_TorvaneUnionResClass Result(const std::string& name, int64_t size, int64_t time, uint16_t hits = 0) {
  KX_TorvaneUnionResClass r;
  r.valid = 1;
  r.name = name;
  r.size = size;
  r.time_found = time;
  r.node_attribute = hits;
  r.link = "Zt:|link-of-" + name;
  return r;
}

TEST(ResultListModel, RowsShowSizesInBothFormsAndTypeTexts) {
  EXPECT_EQ(ResultSizeText(1023, false), "1023Bytes");
  EXPECT_EQ(ResultSizeText(1024, false), "1.00KB");
  EXPECT_EQ(ResultSizeText(1024, true), "1.00KB [1024]");
  EXPECT_EQ(ResultSizeText(1048576, true), "1.00MB [1048576]");
  EXPECT_EQ(ResultSizeText(1073741824, false), "1.00GB");
  EXPECT_EQ(ResultTypeText(4), "Http");
  EXPECT_EQ(ResultTypeText(3), "?");
  KX_TorvaneUnionResClass web = Result("", 0, 0);
  web.type = 4;
  web.high = 1;
  const auto row = ResultRowTexts(web, 2, false, "Web site");
  EXPECT_EQ(row[0], "2");
  EXPECT_EQ(row[6], "High");
  EXPECT_EQ(row[8], "Web site");
  EXPECT_EQ(ResultRowTexts(Result("a", 1, 0), 0, false, "Web site")[8], "") << "tips only on web-site rows";
}

TEST(ResultListModel, MergingFindsRepeatsAfterSortsAndRemovalsAndTheListIsBounded) {
  SearchResultList list;
  EXPECT_EQ(list.AddOrCount(Result("b", 10, 300)), SearchResultList::Merge::kAdded);
  EXPECT_EQ(list.AddOrCount(Result("a", 20, 100, 5)), SearchResultList::Merge::kAdded);
  EXPECT_EQ(list.AddOrCount(Result("c", 30, 200)), SearchResultList::Merge::kAdded);
  KX_TorvaneUnionResClass upper = Result("B", 10, 0);
  upper.link = "ZT:|LINK-OF-B";
  EXPECT_EQ(list.AddOrCount(upper), SearchResultList::Merge::kCounted) << "names and links without case";
  list.Sort(7, false);
  bool valid = false;
  EXPECT_EQ(list.At(0, &valid).name, "a") << "column 7 sorts by the receive time";
  EXPECT_EQ(list.At(2, &valid).node_attribute, 1);
  list.Remove({0, 7, -1});
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.AddOrCount(Result("b", 10, 0)), SearchResultList::Merge::kCounted);
  EXPECT_EQ(list.At(1, &valid).node_attribute, 2) << "the index follows the moved record";
  EXPECT_EQ(list.AddOrCount(Result("b", 11, 0)), SearchResultList::Merge::kAdded) << "another size";
  list.Clear();
  for (size_t i = 0; i < SearchResultList::kMaxResults; ++i)
    ASSERT_EQ(list.AddOrCount(Result("n" + std::to_string(i), 1, 0)), SearchResultList::Merge::kAdded);
  EXPECT_EQ(list.AddOrCount(Result("one more", 1, 0)), SearchResultList::Merge::kFull);
  EXPECT_EQ(list.AddOrCount(Result("n5", 1, 0)), SearchResultList::Merge::kCounted);
  EXPECT_EQ(list.Dropped(), 1u);
}

}  // namespace
}  // namespace client_test
