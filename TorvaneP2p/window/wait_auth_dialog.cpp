#include "TorvaneP2p/window/wait_auth_dialog.h"

#include <cinttypes>
#include <cstdio>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "TorvaneP2p/window/client_dialogs.h"
#include "platform/clock.h"

namespace {

constexpr char kSection[] = "TorvaneP2p-WaitAuthDlg";
constexpr int kTickMs = 1000;

}  // namespace

CWaitAuthDlg::CWaitAuthDlg(wxWindow* parent, const KX_IniRW* language, const KX_TorvaneAuth& auth,
                           int32_t allowance_seconds)
    : wxDialog(parent, wxID_ANY,
               wxString::FromUTF8(LanguageText(language, kSection, "AuthDlg_DlgText", "Private network"))),
      auth_(auth),
      allowance_ms_(static_cast<int64_t>(allowance_seconds) * 1000),
      start_ms_(GetTickCount64()),
      timer_(this, kTimerId) {
  auto text = [&](const char* key, const char* fallback) {
    return wxString::FromUTF8(LanguageText(language, kSection, key, fallback));
  };
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, IDC_WAIT_HEAD, text("AuthDlg_StaticHead", "Logging in")), 0, wxALL, 10);
  sizer->Add(new wxStaticText(this, IDC_WAIT_BODY, text("AuthDlg_StaticBody", "Please wait...")), 0,
             wxLEFT | wxRIGHT, 10);
  countdown_ = new wxStaticText(this, IDC_WAIT_COUNTDOWN, wxString());
  sizer->Add(countdown_, 0, wxALL | wxEXPAND, 10);
  // Enter does nothing: the only button is Cancel, and it is no default.
  sizer->Add(new wxButton(this, wxID_CANCEL, text("AuthDlg_ButtonCancel", "Cancel")), 0,
             wxALIGN_RIGHT | wxALL, 10);
  SetSizerAndFit(sizer);
  SetMinSize(wxSize(360, -1));
  Fit();
  CentreOnParent();
  Bind(wxEVT_TIMER, &CWaitAuthDlg::OnTick, this, kTimerId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(wxID_CANCEL); }, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Close(wxID_CANCEL); });
  timer_.Start(kTickMs);
}

void CWaitAuthDlg::OnTick(wxTimerEvent&) {
  const uint64_t now = GetTickCount64();
  if (now < start_ms_) start_ms_ = now;  // the clock went back
  const int64_t left_ms = allowance_ms_ - static_cast<int64_t>(now - start_ms_);
  char line[96];
  std::snprintf(line, sizeof line, "Time left:%" PRId64 " , State=%u", left_ms / 1000,
                static_cast<unsigned>(auth_.GetState()));
  countdown_->SetLabel(line);
  const KX_TorvaneAuth::LoginWait progress = auth_.LoginProgress();
  if (progress == KX_TorvaneAuth::LoginWait::kLoggedIn) {
    Close(wxID_OK);
  } else if (progress == KX_TorvaneAuth::LoginWait::kGivenUp || left_ms <= 0) {
    Close(wxID_CANCEL);
  }
}

void CWaitAuthDlg::Close(int result) {
  timer_.Stop();
  if (IsModal()) EndModal(result);
}
