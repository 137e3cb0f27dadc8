// The two small dialogs around automatic sharing (one chosen file that the
// client keeps serving on its own for a share time): the auto-share dialog
// shows one file and asks for its share time (OK mode) or offers to end
// the current automatic sharing (Delete mode); the share report ("My
// share") lists a copy of the share list while the client runs and, in
// choose mode, lets the user pick the file to share automatically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "TorvaneP2p/data/client_records.h"
#include "TorvaneP2p/dialogs/share_list_view.h"

class KX_IniRW;
class wxButton;
class wxListCtrl;
class wxListEvent;
class wxTextCtrl;

inline constexpr int IDD_AUTO_SHARE = 152;
inline constexpr int IDC_AUTO_HEADING = 1088;
inline constexpr int IDC_AUTO_FILE = 1091;
inline constexpr int IDC_AUTO_LINK = 1092;
inline constexpr int IDC_AUTO_STATUS = 1093;
inline constexpr int IDC_AUTO_SHARE_TIME = 1023;
inline constexpr int IDC_AUTO_DELETE = 7;

class CAutoShareDlg : public wxDialog {
 public:
  CAutoShareDlg(wxWindow* parent, const KX_IniRW* language);
  // Builds the controls from the members; wxID_OK for OK (OK mode) or
  // Delete (Delete mode), with share_time taken from the edit.
  int ShowModal() override;

  std::string file;
  std::string link;
  std::string status;
  uint8_t mode = 1;  // 1 OK mode, 0 Delete mode
  int64_t share_time = 0;

 private:
  void OnAccept(wxCommandEvent& event);
  const KX_IniRW* language_;
  wxTextCtrl* time_edit_ = nullptr;
};

inline constexpr int IDD_SHARE_REPORT = 149;
inline constexpr int IDC_REPORT_LIST = 1074;
inline constexpr int IDC_REPORT_SUMMARY = 1023;
inline constexpr int IDC_REPORT_LINK = 1024;
inline constexpr int IDC_REPORT_AUTO = 3;

class CResReportDlg : public wxDialog {
 public:
  // `shares` is the dialog's own copy; `choose_mode` 1 shows "Auto share".
  CResReportDlg(wxWindow* parent, const KX_IniRW* language, std::vector<KX_UResourceClass> shares,
                uint8_t choose_mode);

  wxListCtrl* List() const { return list_; }
  wxButton* AutoButton() const { return auto_button_; }

  KX_UResourceClass chosen_record;
  uint8_t chosen = 0;
  int64_t share_time = 0;

 private:
  void OnClick(wxListEvent& event);
  void OnDoubleClick(wxListEvent& event);
  void OnAutoShare();

  const KX_IniRW* language_;
  std::vector<KX_UResourceClass> shares_;
  ShareIcons icons_;
  wxListCtrl* list_ = nullptr;
  wxTextCtrl* summary_ = nullptr;
  wxTextCtrl* link_ = nullptr;
  wxButton* auto_button_ = nullptr;
};
