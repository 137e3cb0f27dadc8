#include "TorvaneAdmin/served_file_dialogs.h"

#include <algorithm>

#include "window_layer/smart_image_list_wx.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include "TorvaneAdmin/admin_dialogs.h"
#include "TorvaneAdmin/folder_scan.h"
#include "base/text_format.h"

namespace {

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

constexpr double kBytesPerMb = 1048576.0;

std::string SizeFigures(int64_t size, uint32_t done, uint32_t total) {
  return FormatText("%.2fMB(%lld) [%u:%u]", static_cast<double>(static_cast<float>(size / kBytesPerMb)),
                    static_cast<long long>(size), done, total);
}

}  // namespace

CProcWaitDlg::CProcWaitDlg(wxWindow* parent, std::vector<KX_ResData>* list,
                           std::function<void(const ProcWaitJob&, uint64_t)> before_making)
    : wxDialog(parent, IDD_PROC_WAIT, "Please wait....", wxDefaultPosition, wxSize(560, 240)),
      timer_(this, kProcTimerId) {
  job_.list = list;
  job_.before_making = std::move(before_making);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, IDC_PROC_PLEASE_WAIT, "Please wait"), 0, wxALL, 6);
  counter_ = new wxStaticText(this, IDC_PROC_COUNTER, "");
  column->Add(counter_, 0, wxEXPAND | wxALL, 6);
  progress_ = new wxGauge(this, IDC_PROC_PROGRESS, 100);
  column->Add(progress_, 0, wxEXPAND | wxALL, 6);
  item_ = new wxStaticText(this, IDC_PROC_ITEM, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
  column->Add(item_, 1, wxEXPAND | wxALL, 6);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALL, 4);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
  column->Add(buttons, 0, wxALIGN_RIGHT);
  SetSizer(column);
  SetEscapeId(wxID_NONE);

  Bind(wxEVT_INIT_DIALOG, &CProcWaitDlg::OnInitDialog, this);
  Bind(wxEVT_TIMER, &CProcWaitDlg::OnTimer, this, kProcTimerId);
  Bind(wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_OK);
  Bind(wxEVT_BUTTON, &CProcWaitDlg::OnCancel, this, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, &CProcWaitDlg::OnClose, this);
  // Escape cancels the run as the Cancel button does.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE)
      CancelRun();
    else
      event.Skip();
  });
}

CProcWaitDlg::~CProcWaitDlg() {
  timer_.Stop();
  worker_.Cancel();
}

void CProcWaitDlg::OnInitDialog(wxInitDialogEvent& event) {
  event.Skip();
  // The notes reach the window thread as queued calls; a note still queued
  // when the dialog is gone is dropped with it.
  job_.post = [this](const ProcItemNote& note) { CallAfter([this, note] { OnNote(note); }); };
  worker_.Start(job_);
  timer_.Start(1000);
}

void CProcWaitDlg::OnNote(const ProcItemNote& note) {
  if (note.message == WM_PROC_ITEM_START) {
    counter_->SetLabel(Wx(FormatText("---->%llu : Total: %llu\n", static_cast<unsigned long long>(note.index + 1),
                                     static_cast<unsigned long long>(note.count))));
    progress_->SetValue(0);
    status_ = note.full_path;
    status_size_ = note.size;
    item_->SetLabel(Wx(status_ + "      " + ProgressText(job_.DoneBlocks())));
  } else if (note.message == WM_PROC_ITEM_DONE) {
    // A failed record gets the same line: its row tells it after the run.
    progress_->SetValue(100);
    const uint32_t total = job_.total_blocks.load();
    item_->SetLabel(Wx(note.full_path + " [Done]  " + SizeFigures(note.size, total, total)));
  }
}

std::string CProcWaitDlg::ProgressText(uint32_t done) const {
  return SizeFigures(status_size_, done, job_.total_blocks.load());
}

void CProcWaitDlg::OnTimer(wxTimerEvent&) {
  if (job_.running.load() == 0) {
    timer_.Stop();
    worker_.Join();
    EndModal(wxID_OK);
    return;
  }
  if (status_.empty()) return;
  const uint32_t done = job_.DoneBlocks();
  const uint32_t total = job_.total_blocks.load();
  item_->SetLabel(Wx(status_ + "      " + ProgressText(done)));
  if (total != 0 && total >= done) progress_->SetValue(static_cast<int>(std::min<uint64_t>(100, done * 100ull / total)));
}

void CProcWaitDlg::CancelRun() {
  timer_.Stop();
  worker_.Cancel();
  if (IsModal()) EndModal(wxID_CANCEL);
}

void CProcWaitDlg::OnCancel(wxCommandEvent&) { CancelRun(); }

void CProcWaitDlg::OnClose(wxCloseEvent&) { CancelRun(); }

namespace {

struct CompareColumn {
  const char* key;
  int width;
};
constexpr CompareColumn kCompareColumns[] = {{"List_CompareHead", 60},      {"List_CompareFilename", 480},
                                             {"List_CompareFilesize", 150}, {"List_CompareFileExist", 70},
                                             {"List_CompareType", 70},      {"List_CompareRev", 180}};

}  // namespace

CFolderCompare::CFolderCompare(wxWindow* parent, const KX_IniRW* language, std::vector<KX_ResData>* items,
                               const std::string& folder, CSmartImageList* file_icons)
    : wxDialog(parent, IDD_FOLDER_COMPARE, "Folder compare", wxDefaultPosition, wxSize(900, 460),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      items_(items),
      file_icons_(file_icons) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, IDC_COMPARE_DIR, Wx(folder)), 0, wxALL, 6);
  list_ = new wxListCtrl(this, IDC_COMPARE_LIST, wxDefaultPosition, wxDefaultSize,
                         wxLC_REPORT | wxLC_HRULES | wxLC_VRULES);
  if (file_icons_ != nullptr) {
    file_images_ = new wxImageList(CSmartImageList::kIconSize, CSmartImageList::kIconSize, true);
    list_->AssignImageList(file_images_, wxIMAGE_LIST_SMALL);
  }
  list_->EnableCheckBoxes(true);
  for (size_t i = 0; i < std::size(kCompareColumns); ++i) {
    list_->InsertColumn(static_cast<long>(i), Wx(LanguageText(language, "Compare_List", kCompareColumns[i].key)),
                        wxLIST_FORMAT_LEFT, kCompareColumns[i].width);
  }
  column->Add(list_, 1, wxEXPAND | wxALL, 4);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, IDC_COMPARE_INFO, Wx(LanguageText(language, "Compare_List", "Static_info"))), 1,
           wxALIGN_CENTER_VERTICAL | wxALL, 4);
  row->Add(new wxButton(this, wxID_OK, Wx(LanguageText(language, "Compare_List", "Button_AddShare"))), 0, wxALL, 4);
  row->Add(new wxButton(this, wxID_CANCEL, Wx(LanguageText(language, "Compare_List", "Button_Cancel"))), 0, wxALL,
           4);
  column->Add(row, 0, wxEXPAND);
  SetSizer(column);
  Bind(wxEVT_LIST_COL_CLICK, &CFolderCompare::OnColumnClick, this, IDC_COMPARE_LIST);
  Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &CFolderCompare::OnRightClick, this, IDC_COMPARE_LIST);
  Bind(wxEVT_BUTTON, &CFolderCompare::OnOk, this, wxID_OK);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { CheckSelected(true); }, ID_COMPARE_CHECK);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { CheckSelected(false); }, ID_COMPARE_UNCHECK);
  FillList();
}

void CFolderCompare::FillList() {
  list_->Freeze();
  list_->DeleteAllItems();
  for (size_t i = 0; i < items_->size(); ++i) {
    const KX_ResData& item = (*items_)[i];
    const int image = file_icons_ != nullptr ? std::max(file_icons_->GetFileIcon(item.name.c_str()), 0) : -1;
    const long row = list_->InsertItem(static_cast<long>(i), wxString::Format("%zu", i), image);
    list_->SetItem(row, 1, Wx(item.FullPath()));
    list_->SetItem(row, 2, Wx(FormatText("%lldBytes [%.2fMB]", static_cast<long long>(item.size),
                                         static_cast<double>(item.size) / 1048576.0)));
    const bool served = item.stamp == kCompareServed;
    const char* exists = served ? "Yes" : item.stamp == kCompareGone ? "Removed" : "No";
    list_->SetItem(row, 3, exists);
    list_->SetItem(row, 4, served ? (item.jfile_only ? "Jfile" : "ZT") : "--");
    list_->CheckItem(row, served || item.stamp == kCompareChecked);
  }
  if (file_icons_ != nullptr) UpdateImageList(*file_icons_, *file_images_);
  list_->Thaw();
}

void CFolderCompare::SaveCheckStates() {
  for (size_t i = 0; i < items_->size() && i < static_cast<size_t>(list_->GetItemCount()); ++i) {
    KX_ResData& item = (*items_)[i];
    if (item.stamp == kCompareServed || item.stamp == kCompareGone) continue;
    item.stamp = list_->IsItemChecked(static_cast<long>(i)) ? kCompareChecked : kCompareNew;
  }
}

void CFolderCompare::SortBy(int column) {
  sort_column_ = column;
  descending_ = !descending_;
  SaveCheckStates();
  std::sort(items_->begin(), items_->end(), [this](const KX_ResData& a, const KX_ResData& b) {
    return CompareFolderItems(a, b, sort_column_, descending_);
  });
  FillList();
}

void CFolderCompare::CheckSelected(bool check) {
  long row = -1;
  while ((row = list_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) != -1) {
    if (static_cast<size_t>(row) >= items_->size()) continue;
    KX_ResData& item = (*items_)[static_cast<size_t>(row)];
    if (check && item.stamp == kCompareNew) {
      item.stamp = kCompareChecked;
      list_->CheckItem(row, true);
    } else if (!check && item.stamp == kCompareChecked) {
      item.stamp = kCompareNew;
      list_->CheckItem(row, false);
    }
  }
}

void CFolderCompare::OnColumnClick(wxListEvent& event) { SortBy(event.GetColumn()); }

void CFolderCompare::OnRightClick(wxListEvent& event) {
  if (event.GetIndex() < 0) return;
  wxMenu menu;
  menu.Append(ID_COMPARE_CHECK, "Check");
  menu.Append(ID_COMPARE_UNCHECK, "Uncheck");
  PopupMenu(&menu);
}

void CFolderCompare::OnOk(wxCommandEvent&) {
  SaveCheckStates();
  EndModal(wxID_OK);
}
