// The node-tab commands that add a peer or a probe range by hand, over a
// fake core, and the web search address, built without opening a browser.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/manual_peers.h"
#include "TorvaneP2p/tests/fake_client_core.h"
#include "TorvaneP2p/tests/test_support.h"
#include "base/byte_order.h"

namespace client_test {
namespace {

class ManualPeersTest : public ::testing::Test {
 protected:
  ManualPeersTest() {
    auto fake = std::make_unique<FakeClientCore>();
    core_ = fake.get();
    state_.core = std::move(fake);
    state_.started = 1;
  }

  QueueSink sink_;
  TempFolder folder_;
  TorvaneClientState state_{sink_, folder_.Path()};
  FakeClientCore* core_ = nullptr;
};

TEST_F(ManualPeersTest, PeerTakesItsPortOrTheDefaultPort) {
  struct Case {
    const char* address;
    const char* port;
    uint16_t expected;
  };
  const Case cases[] = {
      {"10.1.2.3", "4000", 4000}, {" 10.1.2.3 ", "", kDefaultPeerPort},    {"10.1.2.3", "0", kDefaultPeerPort},
      {"10.1.2.3", "70000", kDefaultPeerPort}, {"10.1.2.3", "65535", kDefaultPeerPort},
      {"10.1.2.3", "65534", 65534},   {"10.1.2.3", "12ab", kDefaultPeerPort},
  };
  for (const Case& c : cases) {
    core_->added_peers.clear();
    ASSERT_TRUE(AddPeerByHand(state_, c.address, c.port)) << c.address << " " << c.port;
    ASSERT_EQ(core_->added_peers.size(), 1u);
    const FakePeer& p = core_->added_peers[0];
    EXPECT_FALSE(p.ipv6);
    EXPECT_EQ(LoadLe32(p.address.data()), 0x0A010203u) << "the address in host order";
    EXPECT_EQ(p.port, c.expected) << "port text \"" << c.port << "\"";
    EXPECT_TRUE(p.server) << "a node added by hand is not kept trying";
  }
  ASSERT_TRUE(AddPeerByHand(state_, "fec0::1:2", "5000"));
  EXPECT_TRUE(core_->added_peers.back().ipv6);
  EXPECT_EQ(core_->added_peers.back().address[15], 2);
}

TEST_F(ManualPeersTest, NothingIsAddedWithoutAnAddressOrWhileStopped) {
  EXPECT_FALSE(AddPeerByHand(state_, "   ", "4000"));
  EXPECT_FALSE(AddBroadcastByHand(state_, "", "", true));
  state_.started = 0;
  EXPECT_FALSE(AddPeerByHand(state_, "10.1.2.3", "4000"));
  EXPECT_FALSE(AddBroadcastByHand(state_, "10.1.2.*", "", true));
  EXPECT_TRUE(core_->added_peers.empty());
  EXPECT_TRUE(core_->broadcast_ranges.empty());
}

// Add peer says in the log what it did: asked, or refused and why.
TEST_F(ManualPeersTest, AddPeerLogsWhatItDid) {
  struct Case {
    const char* address;
    uint32_t accept_peer_type;
    bool added;
    const char* line;
  };
  const Case cases[] = {
      {"10.1.2.3", 1, true, "Add peer: asked 10.1.2.3:4000 to join; the node list shows it once it answers"},
      {"127.0.0.1", 1, false, "Add peer: 127.0.0.1:4000 refused: a loopback address is never a peer"},
      {"127.0.0.1", 0, false, "Add peer: 127.0.0.1:4000 refused: a loopback address is never a peer"},
      {"10.1.2.3", 0, false,
       "Add peer: 10.1.2.3:4000 refused: the network kind is public (AcceptPeerType=0) and this address is a "
       "private one"},
      {"8.8.8.8", 1, false,
       "Add peer: 8.8.8.8:4000 refused: the network kind is local (AcceptPeerType=1) and this address is a public "
       "one"},
      {"   ", 1, false, "Add peer: no address given"},
  };
  for (const Case& c : cases) {
    state_.log.Clear();
    state_.core_settings.AcceptPeerType = c.accept_peer_type;
    core_->local_network_only = c.accept_peer_type != 0;
    EXPECT_EQ(AddPeerByHand(state_, c.address, "4000"), c.added) << c.address;
    EXPECT_EQ(state_.log.Lines(), std::vector<std::string>{c.line}) << c.address;
  }
  state_.log.Clear();
  state_.started = 0;
  EXPECT_FALSE(AddPeerByHand(state_, "10.1.2.3", "4000"));
  EXPECT_EQ(state_.log.Lines(),
            std::vector<std::string>{"Add peer: 10.1.2.3 not asked: the client is not started (System > Start)"});
}

TEST_F(ManualPeersTest, BroadcastRangeStartsAtTheFirstAddressOfItsNetwork) {
  struct Case {
    const char* address;
    const char* count;
    bool whole;
    bool ipv4;
    uint16_t expected_count;
  };
  const Case cases[] = {
      {"10.0.0.*", "255", true, true, kWholeRangeCount},
      {"10.0.7.77", "", false, true, kWholeRangeCount},
      {"10.0.7.77", "16", false, true, 16},
      {"10.0.7.77", "0", false, true, kWholeRangeCount},
      {"10.0.7.77", "65535", false, true, kWholeRangeCount},
      {"fec0::12:3456", "", true, false, kWholeRangeCount},
  };
  for (const Case& c : cases) {
    core_->broadcast_ranges.clear();
    core_->broadcast_kinds.clear();
    ASSERT_TRUE(AddBroadcastByHand(state_, c.address, c.count, c.whole)) << c.address;
    ASSERT_EQ(core_->broadcast_ranges.size(), 1u);
    EXPECT_EQ(core_->broadcast_kinds[0].ipv4, c.ipv4) << c.address;
    EXPECT_EQ(core_->broadcast_kinds[0].count, c.expected_count) << c.address << " count \"" << c.count << "\"";
    const uint8_t* start = core_->broadcast_ranges[0].bytes;
    if (c.ipv4) {
      EXPECT_EQ(LoadLe32(start) & 0xFFu, 0u) << "an IPv4 range starts at .0";
      EXPECT_EQ(LoadLe32(start) >> 24, 10u) << "the address in host order";
    } else {
      EXPECT_EQ(start[0], 0xFE) << "the network part is kept";
      EXPECT_EQ(start[14], 0x34);
      EXPECT_EQ(start[15], 0) << "an IPv6 range starts at its last byte 0";
    }
  }
}

TEST(WebSearchAddress, WordsArePercentEncodedAndTheFieldsFilledIn) {
  const std::string tpl = "https://find.example/s?q=?KEY_WORD?&min=?MIN_SIZE?&max=?MAX_SIZE?&t=?RES_TYPE?&c=?CLIENT_NAME?";
  struct Case {
    const char* words;
    int32_t type;
    const char* expected;
  };
  const Case cases[] = {
      {"rock & roll", 3, "https://find.example/s?q=rock%20%26%20roll&min=10&max=20&t=3&c=TorvaneP2p"},
      {"  c# notes  ", 2, "https://find.example/s?q=c%23%20notes&min=10&max=20&t=-1&c=TorvaneP2p"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", 0,
       "https://find.example/s?q=Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC&min=10&max=20&t=0&c=TorvaneP2p"},
      {"", 1, "https://find.example/s?q=*&min=10&max=20&t=1&c=TorvaneP2p"},
      {"?MIN_SIZE?/x=1+2", 1, "https://find.example/s?q=%3FMIN_SIZE%3F%2Fx%3D1%2B2&min=10&max=20&t=1&c=TorvaneP2p"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeWebSearchAddress(tpl, c.words, 10, 20, c.type), c.expected) << c.words;
  EXPECT_EQ(MakeWebSearchAddress("http://a.example/?KEY_WORD?", std::string(257, 'x'), 0, 0, 2),
            "http://a.example/*")
      << "words longer than 256 characters are any word";
  EXPECT_EQ(MakeWebSearchAddress("http://a.example/?KEY_WORD?", std::string(256, 'x'), 0, 0, 2),
            "http://a.example/" + std::string(256, 'x'));
}

TEST(WebSearchAddress, OnlyHttpAndHttpsAddressesAreMade) {
  for (const char* tpl : {"file:///etc/passwd?KEY_WORD?", "javascript:alert(?KEY_WORD?)", "--help ?KEY_WORD?",
                          "http:/", "", "https://a.example/ ?KEY_WORD?", "https://a.example/\n?KEY_WORD?"})
    EXPECT_EQ(MakeWebSearchAddress(tpl, "x", 0, 0, 1), "") << tpl;
  EXPECT_EQ(MakeWebSearchAddress("HTTPS://A.example/?KEY_WORD?", "x", 0, 0, 1), "HTTPS://A.example/x");
}

TEST_F(ManualPeersTest, WebSearchHandsTheAddressToTheOpener) {
  std::vector<std::string> opened;
  const AddressOpener record = [&](const std::string& a) {
    opened.push_back(a);
    return true;
  };
  state_.client_settings.Sys_DefaultUrl = "http://s.example/?KEY_WORD?/?RES_TYPE?";
  state_.search_options.resource_type = 2;
  EXPECT_TRUE(OnWebSearch(state_, "a b", record));
  state_.client_settings.Sys_DefaultUrl = "ftp://s.example/?KEY_WORD?";
  EXPECT_FALSE(OnWebSearch(state_, "a b", record));
  EXPECT_EQ(opened, std::vector<std::string>{"http://s.example/a%20b/-1"});
}

}  // namespace
}  // namespace client_test
