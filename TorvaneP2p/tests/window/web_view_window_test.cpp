// The client's web views and the node tab's peer dialogs on the virtual
// display. The web tab opens a page that the test serves over http on
// 127.0.0.1: a simulated click on the link of the client's kind in it makes
// a task (through the download options dialog) and the page stays; a click
// on a text too short to be a link, and file:, data: and javascript:
// addresses given to the view, are refused. The advertisement
// pane shows a queued page and refuses a link there without making a task.
// Add peer and Add broadcast are answered by simulated typing and reach the
// overlay core (a recording fake); the Web button hands the search address
// to the test's opener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/webview.h>

#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/dialogs/web_navigation.h"
#include "TorvaneP2p/dialogs/web_view.h"
#include "TorvaneP2p/tests/fake_client_core.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_IniRW.h"
#include "base/OwnedSocket.h"
#include "base/byte_order.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPageMs = 30000;
constexpr int kDialogMs = 30000;

std::string MadeUpLink(const char* name, int64_t size) {
  const ztp2p::ZtHash3 quick{{7, 8, 9}};
  const ztp2p::ZtHash3 total{{10, 11, static_cast<uint64_t>(size)}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}

// One page for every request, over http on 127.0.0.1, from a thread of its
// own; counts the requests it answered.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_.get(), 16) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      listener_.Reset();
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string Address(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Requests() const { return requests_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd waiting{listener_.get(), POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      OwnedSocket peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      Answer(peer);
    }
  }
  void Answer(const OwnedSocket& peer) {
    // The request head, read until its blank line (or a short wait ends).
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{peer.get(), POLLIN, 0};
      if (poll(&waiting, 1, 2000) <= 0) return;
      const ssize_t got = recv(peer.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
    ++requests_;
    send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::string page_;
  OwnedSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A page of two big links: the upper half one of the client's kind, the
// lower half a text of that kind too short to be a link (which the browser
// would try to open; it already stops a web page's links to local files
// and to schemes it does not know how to fetch, such as ftp:, by itself).
std::string LinkPage(const std::string& link) {
  constexpr char kHalf[] = "position:fixed;left:0;width:100%;height:50%;font:32px sans-serif;";
  return std::string("<html><head><title>links</title></head><body style='margin:0'>") + "<a id='task' href='" +
         link + "' style='" + kHalf + "top:0;background:#cde'>Download the file</a>" +
         "<a id='other' href='nimb:x' style='" + kHalf + "top:50%;background:#edc'>Short link</a>" +
         "</body></html>";
}

// A point of `window` on the screen: across its middle, `down` of its
// height from its top.
wxPoint PointIn(const wxWindow& window, double down) {
  const wxRect rect = window.GetScreenRect();
  return {rect.x + rect.width / 2, rect.y + static_cast<int>(rect.height * down)};
}

class WebViewWindow : public testing::Test {
 protected:
  // A window whose settings name `start_page` (web tab) and `search_page`
  // (Web button); the client stays stopped.
  void OpenWindow(const std::string& start_page, const std::string& search_page,
                  const char* language_file = "Lang_English.ini") {
    work_ = fs::temp_directory_path() / ("torvane_web_view_" + std::to_string(getpid()));
    fs::remove_all(work_);
    ASSERT_TRUE(PrepareClientFolder((work_ / "user").string(), headless::ClientOptions{},
                                    [&](headless::HeadlessClient& client) {
                                      ClientSettings& settings = client.state().client_settings;
                                      settings.Sys_DefaultOpenSiteUrl = start_page;
                                      settings.Sys_DefaultUrl = search_page;
                                      settings.Sys_AutoConnect = 0;
                                      settings.Sys_DefaultLanguageFile = language_file;
                                      return true;
                                    }));
    window_ = OpenClientWindow((work_ / "user").string(), wxPoint(40, 40));
  }

  void TearDown() override {
    if (window_ != nullptr) {
      // A fake core handed in by the test is not the client's to stop.
      window_->State().core.reset();
      window_->State().started = 0;
      ExitWindow(*window_);
    }
    fs::remove_all(work_);
  }

  size_t TaskCount() {
    KX_LockGuard guard(window_->State().tasks.lock);
    return window_->State().tasks.items.size();
  }
  std::string TaskLink(size_t i) {
    KX_LockGuard guard(window_->State().tasks.lock);
    return i < window_->State().tasks.items.size() ? window_->State().tasks.items[i].link : std::string();
  }
  // Waits until `view` shows `address` and has finished loading it; with
  // `server`, until it has also fetched one more page from it.
  static bool Shows(CExplorertaskadv& view, const std::string& address, const PageServer* server = nullptr,
                    int requests_before = 0) {
    return RunEventsUntil(
        [&] {
          return (server == nullptr || server->Requests() > requests_before) && view.CurrentAddress() == address &&
                 !view.View()->IsBusy();
        },
        kPageMs);
  }
  void Stuck() { ADD_FAILURE() << "a modal dialog was not answered"; }

  fs::path work_;
  CTorvaneP2pDlg* window_ = nullptr;
};

TEST_F(WebViewWindow, WebTabTurnsAClickedLinkIntoATaskAndRefusesOtherSchemes) {
  const std::string link = MadeUpLink("web_tab_file.bin", 123456);
  PageServer server(LinkPage(link));
  const std::string page = server.Address("/index.html");
  OpenWindow(page, "");
  ASSERT_NE(window_->WebTab(), nullptr) << "a start address gives the window its web tab";
  CExplorertaskadv& web = *window_->WebTab();
  EXPECT_EQ(window_->Tabs()->GetPageCount(), 5u);
  EXPECT_FALSE(window_->WebButton()->IsEnabled()) << "no search page: the Web button is disabled";
  window_->SelectTab(kTabWeb);
  ASSERT_TRUE(Shows(web, page, &server)) << "the start page was not shown: " << web.CurrentAddress();
  RunEventsFor(500);
  EXPECT_TRUE(SaveScreenshot("web_tab_page"));

  // A real click on the link: the question whether to take it, the
  // download options dialog, OK, a task; the client stays stopped (Cancel
  // to the question whether to start it).
  {
    ModalScript script({ClickOkOfDialog(), ClickOkOfDialog(), ClickDialogButton(wxID_CANCEL)}, [this] { Stuck(); });
    ClickAt(PointIn(web, 0.25));
    ASSERT_TRUE(RunEventsUntil([&] { return TaskCount() == 1 && script.Done(); }, kDialogMs))
        << "the clicked link made no task";
    EXPECT_FALSE(script.Stuck());
  }
  EXPECT_TRUE(StartsWithNoCase(TaskLink(0), "zt:")) << TaskLink(0);
  EXPECT_EQ(TaskLink(0).substr(3), link.substr(3)) << "the task holds the link of the page";
  EXPECT_EQ(web.CurrentAddress(), page) << "the view went to the link";
  EXPECT_EQ(window_->SelectedTab(), kTabTasks);

  // A click on the short one: refused without a task, the page stays.
  window_->SelectTab(kTabWeb);
  window_->Raise();
  RunEventsFor(500);
  const int cancelled = web.CancelledCount();
  ClickAt(PointIn(web, 0.75));
  ASSERT_TRUE(RunEventsUntil([&] { return web.CancelledCount() > cancelled; }, kPageMs))
      << "the short link was not stopped";
  EXPECT_EQ(web.LastCancelled(), "nimb:x");
  RunEventsFor(300);
  EXPECT_EQ(web.CurrentAddress(), page);
  EXPECT_EQ(TaskCount(), 1u);

  // Addresses given to the view: other schemes are refused before loading.
  for (const char* refused : {"file:///etc/hostname", "data:text/html,<b>x</b>", "javascript:alert(1)"})
    EXPECT_FALSE(web.Navigate(refused)) << refused;
  RunEventsFor(300);
  EXPECT_EQ(web.CurrentAddress(), page);

  // The web tab's buttons: Blank, then Home again.
  ClickAt(ScreenCentre(*window_->ActionButton(1)));
  EXPECT_TRUE(Shows(web, "about:blank"));
  const int requests = server.Requests();
  ClickAt(ScreenCentre(*window_->ActionButton(0)));
  EXPECT_TRUE(Shows(web, page, &server, requests));
  EXPECT_FALSE(window_->ActionButton(3)->IsEnabled());
}

// In each shipped language the web tab carries the language's title, is in
// the tab bar, and its buttons do what they say: Blank leaves the page, Home
// goes back to the start page.
TEST_F(WebViewWindow, WebTabCarriesEachLanguagesTextsAndItsButtonsWork) {
  PageServer server(LinkPage(MadeUpLink("language_file.bin", 777)));
  const std::string page = server.Address("/index.html");
  for (const char* language_file : {"Lang_English.ini", "Lang_Deutsch.ini"}) {
    SCOPED_TRACE(language_file);
    OpenWindow(page, "", language_file);
    ASSERT_NE(window_->WebTab(), nullptr);
    KX_IniRW language;
    language.Open((fs::path(TORVANEP2P_SHIPPED_DIR) / "lang8" / language_file).c_str());
    auto text = [&](const char* key) {
      std::string value;
      language.GetStringTo("TorvaneP2p-MainItem", key, value);
      return value;
    };
    const std::string title = text("TabHeadIe");
    ASSERT_FALSE(title.empty());
    EXPECT_EQ(window_->Tabs()->GetPageText(kTabWeb).ToStdString(wxConvUTF8), title);
    ASSERT_EQ(window_->TabBar()->GetItemCount(), 5);
    EXPECT_EQ(window_->TabBar()->GetItemText(kTabWeb).ToStdString(wxConvUTF8), title);
    window_->SelectTab(kTabWeb);
    CExplorertaskadv& web = *window_->WebTab();
    ASSERT_TRUE(Shows(web, page));
    for (int k = 0; k < 5; ++k) {
      const std::string key = "Button_Ie_" + std::to_string(k + 1);
      EXPECT_EQ(window_->ActionButton(k)->GetLabel().ToStdString(wxConvUTF8), text(key.c_str())) << key;
      EXPECT_EQ(window_->ActionButton(k)->IsEnabled(), k < 3) << key;
    }
    ClickAt(ScreenCentre(*window_->ActionButton(1)));
    EXPECT_TRUE(Shows(web, std::string(kBlankPage))) << web.CurrentAddress();
    ClickAt(ScreenCentre(*window_->ActionButton(0)));
    EXPECT_TRUE(Shows(web, page)) << web.CurrentAddress();
    ExitWindow(*window_);
    window_ = nullptr;
  }
}

TEST_F(WebViewWindow, AdvertisementPaneShowsAQueuedPageAndMakesNoTaskOfALink) {
  const std::string link = MadeUpLink("advert_file.bin", 4321);
  PageServer server(LinkPage(link));
  const std::string advert = server.Address("/advert.html");
  OpenWindow("", "");
  EXPECT_EQ(window_->WebTab(), nullptr);
  EXPECT_EQ(window_->Tabs()->GetPageCount(), 4u) << "no start address, no web tab";
  TorvaneClientState& state = window_->State();
  auto queue = [&](const std::string& address) {
    {
      KX_LockGuard guard(state.advertisement_queue.lock);
      state.advertisement_queue.items.push_back(address);
    }
    // The pause between two advertisements is over at the next tick.
    state.advertisement_ticks = 1000;
  };
  window_->SelectTab(kTabTasks);
  queue(advert);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->AdvertPane() != nullptr; }, 5000));
  CExplorertaskadv& pane = *window_->AdvertPane();
  ASSERT_TRUE(Shows(pane, advert, &server)) << pane.CurrentAddress();
  EXPECT_TRUE(LogListHas(*window_, advert));
  RunEventsFor(500);
  EXPECT_TRUE(SaveScreenshot("task_tab_advertisement"));

  // A link clicked in the pane is refused without a task.
  const int cancelled = pane.CancelledCount();
  ClickAt(PointIn(pane, 0.25));
  ASSERT_TRUE(RunEventsUntil([&] { return pane.CancelledCount() > cancelled; }, kPageMs));
  EXPECT_TRUE(StartsWithNoCase(pane.LastCancelled(), "zt:")) << pane.LastCancelled();
  RunEventsFor(500);
  EXPECT_EQ(ShownModalDialog(), nullptr);
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(pane.CurrentAddress(), advert);

  // An advertisement of another scheme is logged but not opened.
  queue("file:///etc/hostname");
  ASSERT_TRUE(RunEventsUntil([&] { return pane.LastCancelled() == "file:///etc/hostname"; }, 5000));
  EXPECT_EQ(pane.CurrentAddress(), advert);
}

TEST_F(WebViewWindow, PeerDialogsReachTheCoreAndTheWebButtonOpensTheSearchAddress) {
  OpenWindow("", "http://search.example/find?q=?KEY_WORD?&type=?RES_TYPE?&by=?CLIENT_NAME?");
  TorvaneClientState& state = window_->State();
  auto fake = std::make_unique<client_test::FakeClientCore>();
  client_test::FakeClientCore& core = *fake;
  state.core = std::move(fake);
  state.started = 1;
  auto choose = [&](int id) {
    window_->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_MENU, WxCommandId(id)));
  };
  // Types into the shown dialog's edits (an empty text leaves an edit as
  // it is), then clicks `button`.
  auto answer = [](const std::string& first, const std::string& second, int button) {
    return std::vector<ModalScript::Step>{
        {[] { return ShownModalDialog() != nullptr; },
         [first, second] {
           wxDialog* dialog = ShownModalDialog();
           TypeInto(*dialog->FindWindow(IDC_DLG_EDIT1), first);
           if (!second.empty()) {
             auto* edit = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(IDC_DLG_EDIT3));
             edit->SelectAll();
             TypeInto(*edit, second);
           }
         }},
        ClickDialogButton(button)};
  };

  // Add peer: a port out of range gives the default port.
  {
    ModalScript script(answer("10.1.2.3", "70000", wxID_OK), [this] { Stuck(); });
    choose(ID_NODE_ADD_PEER);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && !core.added_peers.empty(); }, kDialogMs));
  }
  ASSERT_EQ(core.added_peers.size(), 1u);
  EXPECT_FALSE(core.added_peers[0].ipv6);
  EXPECT_EQ(core.added_peers[0].port, 65108);
  uint32_t added = 0;
  std::memcpy(&added, core.added_peers[0].address.data(), 4);
  EXPECT_EQ(added, 0x0A010203u);
  // Cancel adds nothing.
  {
    ModalScript script(answer("10.9.9.9", "", wxID_CANCEL), [this] { Stuck(); });
    choose(ID_NODE_ADD_PEER);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && ShownModalDialog() == nullptr; }, kDialogMs));
    RunEventsFor(200);
  }
  EXPECT_EQ(core.added_peers.size(), 1u);

  // Add broadcast by the node tab's second button: a wildcard address, the
  // whole-range box left checked.
  window_->SelectTab(kTabNodes);
  RunEventsFor(100);
  {
    ModalScript script(answer("10.0.7.*", "", wxID_OK), [this] { Stuck(); });
    ClickUntil(*window_->ActionButton(1), [&] { return ShownModalDialog() != nullptr || script.Done(); });
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && !core.broadcast_ranges.empty(); }, kDialogMs));
  }
  ASSERT_EQ(core.broadcast_kinds.size(), 1u);
  EXPECT_TRUE(core.broadcast_kinds[0].ipv4);
  EXPECT_EQ(core.broadcast_kinds[0].count, 254);
  EXPECT_EQ(LoadLe32(core.broadcast_ranges[0].bytes), 0x0A000700u);

  // The Web button: the typed words and the search options in the page's
  // address, handed to the opener.
  std::vector<std::string> opened;
  window_->SetAddressOpener([&](const std::string& address) {
    opened.push_back(address);
    return true;
  });
  ASSERT_TRUE(window_->WebButton()->IsEnabled());
  TypeInto(*window_->KeyWordEdit(), "two words");
  ClickAt(ScreenCentre(*window_->WebButton()));
  ASSERT_TRUE(RunEventsUntil([&] { return !opened.empty(); }, 5000)) << "the Web button opened nothing";
  EXPECT_EQ(opened[0], "http://search.example/find?q=two%20words&type=-1&by=TorvaneP2p");
}

}  // namespace
