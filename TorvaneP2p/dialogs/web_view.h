// The client's web views (the web tab and the advertisement pane): a panel
// holding one wxWebView (WebKitGTK) that opens an address, reloads, and
// checks every navigation, the program's and the page's, against
// DecideWebNavigation before the page may go there.
#pragma once

#include <functional>
#include <string>

#include <wx/panel.h>

class wxWebView;
class wxWebViewEvent;

class CExplorertaskadv : public wxPanel {
 public:
  // Gets a link of the client's kinds clicked in the page, on the window
  // thread once the navigation was cancelled.
  using LinkHandler = std::function<void(const std::string& address)>;

  // With `on_link` the view is the web tab; without it the advertisement
  // pane, which refuses such links without notice.
  CExplorertaskadv(wxWindow* parent, int id, LinkHandler on_link = nullptr);

  // Opens `address` when the rule lets it be shown; false when refused
  // (a link of the client's kinds is refused here too: only a click in the
  // page hands it over).
  bool Navigate(const std::string& address);
  void Reload();

  std::string CurrentAddress() const;
  // How many navigations were cancelled (refused or handed over) and the
  // last such address; what the tests wait on.
  int CancelledCount() const { return cancelled_count_; }
  const std::string& LastCancelled() const { return last_cancelled_; }
  wxWebView* View() const { return view_; }

 private:
  void OnNavigating(wxWebViewEvent& event);
  void OnNewWindow(wxWebViewEvent& event);
  // The rule's verdict for a navigation the page asked for; true when the
  // page may go on.
  bool LetPageGo(const std::string& address);

  LinkHandler on_link_;
  wxWebView* view_ = nullptr;
  int cancelled_count_ = 0;
  std::string last_cancelled_;
};
