// The processing dialog: runs one share processing over a share list on the
// share worker and shows its progress, the file being worked on, its blocks
// and the run's totals. OK and Cancel both stop the worker and wait for it,
// so when ShowModal returns the worker has ended and every record holds what
// it wrote: the records done keep their links, the one being hashed when
// the run was stopped is marked failed, and no hash file is left half
// written (the worker puts a hash file in place only when it is whole).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "TorvaneP2p/data/client_records.h"
#include "share/share_processing.h"

class wxGauge;
class wxStaticText;

inline constexpr int IDD_SHARE_PROCESSING = 136;
inline constexpr int IDC_PROC_TOTALS = 1020;  // totals while running, stop messages
inline constexpr int IDC_PROC_NAME = 1079;    // name of the current record
inline constexpr int IDC_PROC_BAR = 1080;     // blocks of the current file, 0 to 100
inline constexpr int IDC_PROC_BLOCKS = 1081;  // "Progress:" and done:total blocks
inline constexpr int kProcTimerId = 1108;
inline constexpr int kProcTimerMs = 500;

class CWaitProcDlg : public wxDialog {
 public:
  // `shares` is processed in place and must not be touched by anyone else
  // until ShowModal returns. `check_mode` 1 checks the processed records
  // again. An empty `title` leaves the window title empty.
  CWaitProcDlg(wxWindow* parent, std::vector<KX_UResourceClass>* shares, const std::string& title,
               uint8_t check_mode);
  ~CWaitProcDlg() override;

  // wxID_OK when the run ended by itself or OK was pressed; wxID_CANCEL
  // for Cancel, Escape, the close box, or a worker that could not start.
  int ShowModal() override;

  const ShareProcessBlock& Block() const { return block_; }
  wxGauge* Bar() const { return bar_; }
  wxStaticText* NameLine() const { return name_; }
  wxStaticText* BlocksLine() const { return blocks_; }
  wxStaticText* TotalsLine() const { return totals_; }

 private:
  void OnProgress(uint64_t index);
  void OnTimer(wxTimerEvent& event);
  void ShowBlocks();
  void Finish(int result);

  ShareProcessBlock block_;
  ShareProcessWorker worker_;
  wxTimer timer_;
  wxStaticText* totals_ = nullptr;
  wxStaticText* name_ = nullptr;
  wxGauge* bar_ = nullptr;
  wxStaticText* blocks_ = nullptr;
};
