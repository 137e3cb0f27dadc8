// The wait for the private network's login at the client's start: a
// countdown with the login's state, closed with wxID_OK once logged in and
// with wxID_CANCEL when the login gives up, the time runs out or the user
// cancels.
#pragma once

#include <cstdint>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "TorvaneP2p/auth/KX_TorvaneAuth.h"

class KX_IniRW;
class wxStaticText;

inline constexpr int IDC_WAIT_HEAD = 1085;
inline constexpr int IDC_WAIT_BODY = 1086;
inline constexpr int IDC_WAIT_COUNTDOWN = 1087;

class CWaitAuthDlg : public wxDialog {
 public:
  static constexpr int kTimerId = 2011;

  CWaitAuthDlg(wxWindow* parent, const KX_IniRW* language, const KX_TorvaneAuth& auth, int32_t allowance_seconds);

 private:
  void OnTick(wxTimerEvent& event);
  void Close(int result);

  const KX_TorvaneAuth& auth_;
  int64_t allowance_ms_;
  uint64_t start_ms_;
  wxTimer timer_;
  wxStaticText* countdown_ = nullptr;
};
