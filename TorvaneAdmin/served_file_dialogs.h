// The two dialogs of the served-file tab: the processing dialog, which runs
// one processing of the list on its worker and shows its progress, and the
// folder compare, which shows the files of a folder tree against the list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>

#include "window_layer/CSmartImageList.h"
#include <wx/stattext.h>
#include <wx/timer.h>

#include "TorvaneAdmin/served_file_processing.h"

class KX_IniRW;

inline constexpr int IDD_PROC_WAIT = 142;
inline constexpr int IDC_PROC_PLEASE_WAIT = 1052;
inline constexpr int IDC_PROC_COUNTER = 1053;
inline constexpr int IDC_PROC_PROGRESS = 1054;
inline constexpr int IDC_PROC_ITEM = 1055;
inline constexpr int kProcTimerId = 8484;

// "Please wait....": ShowModal gives wxID_OK when the run ended by itself,
// wxID_CANCEL when the operator cancelled it. The list belongs to the run
// from the dialog's start until it closes; the dialog reads nothing of it.
class CProcWaitDlg : public wxDialog {
 public:
  CProcWaitDlg(wxWindow* parent, std::vector<KX_ResData>* list,
               std::function<void(const ProcWaitJob&, uint64_t)> before_making = {});
  ~CProcWaitDlg() override;

  const ProcWaitJob& Job() const { return job_; }
  wxGauge* Progress() const { return progress_; }
  wxStaticText* ItemLine() const { return item_; }
  wxStaticText* CounterLine() const { return counter_; }

 private:
  void OnInitDialog(wxInitDialogEvent& event);
  void OnTimer(wxTimerEvent& event);
  void OnCancel(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnNote(const ProcItemNote& note);
  void CancelRun();
  std::string ProgressText(uint32_t done) const;

  ProcWaitJob job_;
  ProcWaitWorker worker_;
  wxTimer timer_;
  std::string status_;    // the current record's full path
  int64_t status_size_ = 0;
  wxStaticText* counter_ = nullptr;
  wxGauge* progress_ = nullptr;
  wxStaticText* item_ = nullptr;
};

inline constexpr int IDD_FOLDER_COMPARE = 145;
inline constexpr int IDC_COMPARE_DIR = 1056;
inline constexpr int IDC_COMPARE_LIST = 1057;
inline constexpr int IDC_COMPARE_INFO = 1058;
inline constexpr int ID_COMPARE_CHECK = 32830;
inline constexpr int ID_COMPARE_UNCHECK = 32831;

// "Folder compare": a row per compare item; OK takes the check boxes into
// the items' marks (served and removed rows keep theirs).
class CFolderCompare : public wxDialog {
 public:
  // `file_icons` (may be null) gives each row the icon of its file's type.
  CFolderCompare(wxWindow* parent, const KX_IniRW* language, std::vector<KX_ResData>* items,
                 const std::string& folder, CSmartImageList* file_icons = nullptr);

  wxListCtrl* List() const { return list_; }
  void FillList();
  void SaveCheckStates();
  void SortBy(int column);
  void CheckSelected(bool check);

 private:
  void OnColumnClick(wxListEvent& event);
  void OnRightClick(wxListEvent& event);
  void OnOk(wxCommandEvent& event);

  std::vector<KX_ResData>* items_;
  wxListCtrl* list_ = nullptr;
  CSmartImageList* file_icons_ = nullptr;
  wxImageList* file_images_ = nullptr;  // owned by the list
  int sort_column_ = 0;
  bool descending_ = false;
};
