#include "TorvaneP2p/dialogs/share_processing_dlg.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

constexpr char kStoppingText[] = "Stopping the process thread\r\nPlease wait a moment...\r\n";
constexpr char kKillingText[] = "Killing the process thread\r\nPlease wait a moment...\r\n";

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

}  // namespace

CWaitProcDlg::CWaitProcDlg(wxWindow* parent, std::vector<KX_UResourceClass>* shares, const std::string& title,
                           uint8_t check_mode)
    : wxDialog(parent, IDD_SHARE_PROCESSING, FromUtf8(title), wxDefaultPosition, wxSize(560, 260)),
      timer_(this, kProcTimerId) {
  block_.shares = shares;
  block_.check_mode = check_mode;

  auto* column = new wxBoxSizer(wxVERTICAL);
  totals_ = new wxStaticText(this, IDC_PROC_TOTALS, "", wxDefaultPosition, wxSize(-1, 60), wxST_NO_AUTORESIZE);
  column->Add(totals_, 0, wxEXPAND | wxALL, 6);
  name_ = new wxStaticText(this, IDC_PROC_NAME, "", wxDefaultPosition, wxDefaultSize,
                           wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
  column->Add(name_, 0, wxEXPAND | wxALL, 6);
  bar_ = new wxGauge(this, IDC_PROC_BAR, 100);
  column->Add(bar_, 0, wxEXPAND | wxALL, 6);
  blocks_ = new wxStaticText(this, IDC_PROC_BLOCKS, "Progress:");
  column->Add(blocks_, 0, wxEXPAND | wxALL, 6);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALL, 4);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
  column->Add(buttons, 0, wxALIGN_RIGHT);
  SetSizer(column);

  Bind(wxEVT_TIMER, &CWaitProcDlg::OnTimer, this, kProcTimerId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Finish(wxID_OK); }, wxID_OK);
  // Escape and the close box send Cancel.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Finish(wxID_CANCEL); }, wxID_CANCEL);
}

CWaitProcDlg::~CWaitProcDlg() {
  timer_.Stop();
  worker_.Stop();
}

int CWaitProcDlg::ShowModal() {
  // The worker's notes reach the window thread as queued calls; one still
  // queued when the dialog goes is dropped with it (the worker has been
  // joined by then).
  const bool started = worker_.Start(block_, [this](uint64_t index) { CallAfter([this, index] { OnProgress(index); }); });
  if (!started) return wxID_CANCEL;
  timer_.Start(kProcTimerMs);
  return wxDialog::ShowModal();
}

void CWaitProcDlg::OnProgress(uint64_t index) {
  if (block_.shares == nullptr || index >= block_.shares->size()) {
    bar_->SetValue(100);
    return;
  }
  name_->SetLabel(FromUtf8((*block_.shares)[index].name));
  bar_->SetValue(0);
  ShowBlocks();
}

void CWaitProcDlg::ShowBlocks() {
  const uint32_t total = block_.total_blocks.load();
  if (total == 0) return;
  const uint32_t done = block_.DoneBlocks();
  // 64-bit, so that a file of more than 42 million blocks cannot wrap.
  bar_->SetValue(static_cast<int>(std::min<uint64_t>(100, uint64_t{done} * 100 / total)));
  blocks_->SetLabel(wxString::Format("%u:%u", done, total));
}

void CWaitProcDlg::OnTimer(wxTimerEvent&) {
  if (block_.running.load() == 0) {
    Finish(wxID_OK);
    return;
  }
  const size_t count = block_.shares != nullptr ? block_.shares->size() : 0;
  totals_->SetLabel(wxString::Format("  Total:%u items\r\n  Processing:%u\r\n  Failed:%u items\r\n",
                                     static_cast<unsigned>(count), static_cast<unsigned>(block_.visited.load()),
                                     static_cast<unsigned>(block_.failed.load())));
  ShowBlocks();
}

void CWaitProcDlg::Finish(int result) {
  timer_.Stop();
  if (worker_.Running()) {
    totals_->SetLabel(result == wxID_OK ? kStoppingText : kKillingText);
    totals_->Update();
  }
  // Sets the stop flag (the file being hashed stops at its next block) and
  // waits for the thread.
  worker_.Stop();
  if (IsModal()) EndModal(result);
}
