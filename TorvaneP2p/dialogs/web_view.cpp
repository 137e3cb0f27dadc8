#include "TorvaneP2p/dialogs/web_view.h"

#include <wx/sizer.h>
#include <wx/webview.h>

#include "TorvaneP2p/dialogs/web_navigation.h"

namespace {

std::string Narrow(const wxString& text) { return text.ToStdString(wxConvUTF8); }

}  // namespace

CExplorertaskadv::CExplorertaskadv(wxWindow* parent, int id, LinkHandler on_link)
    : wxPanel(parent, wxID_ANY), on_link_(std::move(on_link)) {
  view_ = wxWebView::New(this, id, wxString(kBlankPage.data(), kBlankPage.size()));
  // The page's own menu would offer to open links and frames around the
  // rule (in a new window, by saving them).
  view_->EnableContextMenu(false);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(view_, 1, wxEXPAND);
  SetSizer(sizer);
  view_->Bind(wxEVT_WEBVIEW_NAVIGATING, &CExplorertaskadv::OnNavigating, this);
  view_->Bind(wxEVT_WEBVIEW_NEWWINDOW, &CExplorertaskadv::OnNewWindow, this);
}

bool CExplorertaskadv::Navigate(const std::string& address) {
  if (DecideWebNavigation(address, false) != WebNavigation::kShow) {
    ++cancelled_count_;
    last_cancelled_ = address;
    return false;
  }
  view_->LoadURL(wxString::FromUTF8(address));
  return true;
}

void CExplorertaskadv::Reload() { view_->Reload(); }

std::string CExplorertaskadv::CurrentAddress() const { return Narrow(view_->GetCurrentURL()); }

bool CExplorertaskadv::LetPageGo(const std::string& address) {
  const WebNavigation verdict = DecideWebNavigation(address, on_link_ != nullptr);
  if (verdict == WebNavigation::kShow) return true;
  ++cancelled_count_;
  last_cancelled_ = address;
  // The new-task command opens dialogs: it runs after the browser's
  // decision, not inside it.
  if (verdict == WebNavigation::kMakeTask) CallAfter([this, address] { on_link_(address); });
  return false;
}

void CExplorertaskadv::OnNavigating(wxWebViewEvent& event) {
  if (!LetPageGo(Narrow(event.GetURL()))) event.Veto();
}

void CExplorertaskadv::OnNewWindow(wxWebViewEvent& event) {
  // No second window: a page that asks for one gets the address in this
  // view, under the same rule.
  const std::string address = Narrow(event.GetURL());
  if (LetPageGo(address)) view_->LoadURL(wxString::FromUTF8(address));
}
