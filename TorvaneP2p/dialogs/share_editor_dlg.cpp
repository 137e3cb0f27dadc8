#include "TorvaneP2p/dialogs/share_editor_dlg.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wrapsizer.h>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/dialogs/share_folder_walk.h"
#include "TorvaneP2p/dialogs/share_processing_dlg.h"
#include "TorvaneP2p/dialogs/share_report_dlg.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "base/file_helpers.h"
#include "platform/clock.h"
#include "window_layer/window_ids.h"

namespace {

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }
std::string ToUtf8(const wxString& text) { return text.ToStdString(wxConvUTF8); }

struct KeyedButton {
  int id;
  const char* key;
  const char* text;
};
constexpr KeyedButton kButtons[] = {
    {IDC_SHARE_ADD_DIR, "Button_AddDir", "Add dir"}, {IDC_SHARE_ADD_FILE, "Button_AddFile", "Add file"},
    {IDC_SHARE_DELETE, "Button_Delete", "Delete"},   {IDC_SHARE_GET_URL, "Button_GetUrl", "Get url"},
    {IDC_SHARE_CLEAR, "Button_Clear", "Clear"},      {IDC_SHARE_CHECK, "Button_Check", "Check"},
    {IDC_SHARE_AUTO, "Button_Auto", "Auto"}};
constexpr KeyedButton kMenuItems[] = {
    {ID_SHARE_ZT_MODE, "Menures_ztmode", "Zt mode"},        {ID_SHARE_JFILE_MODE, "Menures_jfilemode", "Jfile mode"},
    {ID_SHARE_AUTO_START, "Menures_autostart", "Auto start"}, {ID_SHARE_ADD_FILE, "Menures_addfile", "Add file"},
    {ID_SHARE_ADD_DIR, "Menures_adddir", "Add Dir"},         {ID_SHARE_DELETE_ITEMS, "Menures_delete", "Delete items"},
    {ID_SHARE_GET_URL, "Menures_geturl", "Get url"}};

// The size key of the columns that order by size.
int64_t SizeKey(const KX_UResourceClass& share) { return share.size; }

bool ReadableFile(const std::string& path) {
  FILE* file = OpenFileUtf8ReadBinary(path.c_str());
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

std::vector<std::string> PickFilesOnDesktop(wxWindow* parent) {
  wxFileDialog dialog(parent, wxFileSelectorPromptStr, "", "", wxFileSelectorDefaultWildcardStr,
                      wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
  std::vector<std::string> paths;
  if (dialog.ShowModal() != wxID_OK) return paths;
  wxArrayString chosen;
  dialog.GetPaths(chosen);
  for (const wxString& path : chosen) paths.push_back(ToUtf8(path));
  return paths;
}

}  // namespace

void SortShareRecords(std::vector<KX_UResourceClass>& shares, int column, bool descending) {
  const auto less = [column](const KX_UResourceClass& a, const KX_UResourceClass& b) {
    switch (column) {
      case 1:
        return a.name < b.name;
      case 2:
        return a.type < b.type;
      case 4:
        return a.link < b.link;
      case 5:
        return a.folder < b.folder;
      default:
        return SizeKey(a) < SizeKey(b);
    }
  };
  if (descending) {
    std::stable_sort(shares.begin(), shares.end(), [&](const auto& a, const auto& b) { return less(b, a); });
  } else {
    std::stable_sort(shares.begin(), shares.end(), less);
  }
}

CResourceDlg::CResourceDlg(wxWindow* parent, TorvaneClientState& state, ShareEditorState& choice)
    : wxDialog(parent, IDD_SHARE_EDITOR, "Resource", wxDefaultPosition, wxSize(960, 560),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      state_(state),
      choice_(choice) {
  SetTitle(FromUtf8(Text("Static_Maintext", "Resource")));
  auto* column = new wxBoxSizer(wxVERTICAL);
  list_ = MakeShareListCtrl(this, IDC_SHARE_LIST, &state_.language_file, icons_);
  column->Add(list_, 1, wxEXPAND | wxALL, 4);
  summary_ = new wxTextCtrl(this, IDC_SHARE_SUMMARY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  link_ = new wxTextCtrl(this, IDC_SHARE_LINK, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  column->Add(summary_, 0, wxEXPAND | wxALL, 4);
  column->Add(link_, 0, wxEXPAND | wxALL, 4);

  auto* options = new wxBoxSizer(wxHORIZONTAL);
  options->Add(new wxStaticText(this, 1018, FromUtf8(Text("Static_jfilesize", "Maximum jfile size:"))), 0,
               wxALIGN_CENTER_VERTICAL | wxALL, 4);
  // Shown as it always was; the type of a new record depends only on its
  // size, so the value is not used.
  auto* jfile_size = new wxTextCtrl(this, IDC_SHARE_JFILE_SIZE, "1", wxDefaultPosition, wxSize(60, -1));
  jfile_size->Disable();
  options->Add(jfile_size, 0, wxALL, 4);
  no_zt_ = new wxCheckBox(this, IDC_SHARE_NO_ZT, FromUtf8(Text("Button_CheckNoZt", "No .zt file")));
  no_zt_->SetValue(true);
  options->Add(no_zt_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  options->AddStretchSpacer();
  options->Add(new wxButton(this, wxID_OK, FromUtf8(Text("Button_Ok", "OK"))), 0, wxALL, 3);
  options->Add(new wxButton(this, wxID_CANCEL, FromUtf8(Text("Button_Cancel", "Cancel"))), 0, wxALL, 3);
  column->Add(options, 0, wxEXPAND);

  // Wraps, so that long texts of a language keep every button on screen.
  auto* buttons = new wxWrapSizer(wxHORIZONTAL);
  for (const KeyedButton& button : kButtons)
    buttons->Add(new wxButton(this, button.id, FromUtf8(Text(button.key, button.text))), 0, wxALL, 3);
  column->Add(buttons, 0, wxEXPAND);
  SetSizer(column);

  pick_files = [this] { return PickFilesOnDesktop(this); };
  pick_folder = [this] {
    return ToUtf8(wxDirSelector(FromUtf8(Text("InfoTxt_SelectDir", "Select folder")), "", wxDD_DEFAULT_STYLE, wxDefaultPosition, this));
  };
  BindCommands();
  FillList();
}

std::string CResourceDlg::Text(const char* key, const std::string& fallback) const {
  return LanguageText(&state_.language_file, kShareDialogSection, key, fallback);
}

void CResourceDlg::BindCommands() {
  const auto on = [this](int id, std::function<void()> run) {
    // Popup entries carry the command numbers as wx takes them.
    Bind(wxEVT_BUTTON, [run](wxCommandEvent&) { run(); }, id);
    Bind(wxEVT_MENU, [run](wxCommandEvent&) { run(); }, WxCommandId(id));
  };
  on(IDC_SHARE_ADD_DIR, [this] { OnAddDir(); });
  on(ID_SHARE_ADD_DIR, [this] { OnAddDir(); });
  on(IDC_SHARE_ADD_FILE, [this] { OnAddFile(); });
  on(ID_SHARE_ADD_FILE, [this] { OnAddFile(); });
  on(IDC_SHARE_DELETE, [this] { OnDelete(); });
  on(ID_SHARE_DELETE_ITEMS, [this] { OnDelete(); });
  on(IDC_SHARE_GET_URL, [this] { OnGetUrl(); });
  on(ID_SHARE_GET_URL, [this] { OnGetUrl(); });
  on(IDC_SHARE_CLEAR, [this] { OnClear(); });
  on(IDC_SHARE_CHECK, [this] { OnCheck(); });
  on(ID_SHARE_AUTO_START, [this] { OnCheck(); });
  on(IDC_SHARE_AUTO, [this] { OnAuto(); });
  on(ID_SHARE_ZT_MODE, [this] { OnZtMode(); });
  on(ID_SHARE_JFILE_MODE, [] {});
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); }, wxID_OK);
  list_->Bind(wxEVT_LIST_ITEM_SELECTED, &CResourceDlg::OnClick, this);
  list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &CResourceDlg::OnDoubleClick, this);
  list_->Bind(wxEVT_LIST_COL_CLICK, &CResourceDlg::OnColumnClick, this);
  list_->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent&) {
    std::unique_ptr<wxMenu> menu = MakeListMenu();
    PopupMenu(menu.get());
  });
}

std::unique_ptr<wxMenu> CResourceDlg::MakeListMenu() const {
  auto menu = std::make_unique<wxMenu>();
  for (const KeyedButton& item : kMenuItems) menu->Append(WxCommandId(item.id), FromUtf8(Text(item.key, item.text)));
  return menu;
}

void CResourceDlg::FillList() { FillShareListCtrl(*list_, state_.shares.items, icons_); }

void CResourceDlg::OnAddFile() {
  const std::vector<std::string> paths = pick_files();
  if (paths.empty()) return;
  if (state_.AddShareFiles(paths, no_zt_->GetValue()) > 0) choice_.dirty = 1;
  FillList();
}

void CResourceDlg::OnAddDir() {
  std::string folder = pick_folder();
  if (folder.empty()) return;
  if (folder.back() != '/') folder += '/';
  // The walk enters no linked folder and stops at its depth limit; what it
  // left out is told in the log and here.
  const ShareFolderWalk walk = WalkShareFolder(folder);
  const std::string skipped = ShareFolderWalkSkipLine(folder, walk);
  if (!skipped.empty()) {
    state_.AddLogLine(skipped);
    summary_->ChangeValue(FromUtf8(skipped));
  }
  if (!walk.files.empty() && state_.AddShareFiles(walk.files, no_zt_->GetValue()) > 0) choice_.dirty = 1;
  FillList();
}

void CResourceDlg::OnDelete() {
  state_.RemoveShares(SelectedShareRows(*list_));
  FillList();
}

void CResourceDlg::OnGetUrl() {
  std::string links;
  for (int row : SelectedShareRows(*list_)) {
    if (static_cast<size_t>(row) >= state_.shares.items.size()) continue;
    const std::string shown = ShownShareLink(state_.shares.items[static_cast<size_t>(row)]);
    if (!shown.empty()) links += shown + "\r\n";
  }
  CopyTextToClipboard(links);
}

void CResourceDlg::OnClear() {
  {
    KX_LockGuard guard(state_.shares.lock);
    state_.shares.items.clear();
  }
  choice_.dirty = 1;
  FillList();
}

void CResourceDlg::OnZtMode() {
  {
    KX_LockGuard guard(state_.shares.lock);
    for (int row : SelectedShareRows(*list_)) {
      if (static_cast<size_t>(row) >= state_.shares.items.size()) continue;
      KX_UResourceClass& share = state_.shares.items[static_cast<size_t>(row)];
      if (share.type == kShareTypeZt || share.size <= 0) continue;
      share.type = kShareTypeZt;
      share.pending = 1;
      share.result_code = 0;
      share.link.clear();
      choice_.dirty = 1;
    }
  }
  FillList();
}

int CResourceDlg::RunProcessing(uint8_t check_mode) {
  CWaitProcDlg processing(this, &state_.shares.items, Text("InfoTxt_WaitProcess", ""), check_mode);
  return processing.ShowModal();
}

void CResourceDlg::OnCheck() {
  if (RunProcessing(1) != wxID_CANCEL) choice_.dirty = 0;
  FillList();
}

void CResourceDlg::OnOk() {
  if (choice_.dirty) {
    const int result = RunProcessing(0);
    FillList();
    if (result == wxID_CANCEL) return;
  }
  EndModal(wxID_OK);
}

bool CResourceDlg::ShowsRow(long row) const {
  return row >= 0 && row < list_->GetItemCount() && static_cast<size_t>(row) < state_.shares.items.size();
}

void CResourceDlg::OnClick(wxListEvent& event) {
  if (!ShowsRow(event.GetIndex())) return;
  ShowClickedShare(state_.shares.items[static_cast<size_t>(event.GetIndex())], " \t\t\t\t ", *summary_, *link_, false);
}

void CResourceDlg::OnDoubleClick(wxListEvent& event) {
  if (!ShowsRow(event.GetIndex())) return;
  const KX_UResourceClass& share = state_.shares.items[static_cast<size_t>(event.GetIndex())];
  ShowClickedShare(share, " \t\t\t\t ", *summary_, *link_, true);
  // A processed Zt row with a link goes on to the auto-share choice.
  if (share.link.size() > 10 && share.type == kShareTypeZt && share.pending == 0) OnAuto();
}

void CResourceDlg::OnColumnClick(wxListEvent& event) {
  sort_descending_ = sort_descending_ ? 0 : 1;
  sort_column_ = event.GetColumn();
  {
    KX_LockGuard guard(state_.shares.lock);
    SortShareRecords(state_.shares.items, sort_column_, sort_descending_ != 0);
  }
  FillList();
}

void CResourceDlg::OnAuto() {
  const std::vector<int> rows = SelectedShareRows(*list_);
  const KX_UResourceClass* row = nullptr;
  if (rows.size() == 1 && static_cast<size_t>(rows[0]) < state_.shares.items.size()) {
    const KX_UResourceClass& share = state_.shares.items[static_cast<size_t>(rows[0])];
    const std::string path = share.folder + share.name;
    if (share.type == kShareTypeZt && share.size >= 1 && share.link.size() >= 5 && share.pending == 0 &&
        ReadableFile(path) && ReadableFile(path + ".zt")) {
      row = &share;
    }
  }
  CAutoShareDlg dialog(this, &state_.language_file);
  dialog.share_time = choice_.auto_share_seconds;
  if (row == nullptr) {
    if (!choice_.auto_share_on) return;
    const KX_UResourceClass& file = choice_.auto_share_file;
    const int64_t now = GetTimeOfDay();
    int64_t remaining = 0;
    if (choice_.auto_share_seconds > 0)
      remaining = std::max<int64_t>(0, choice_.auto_share_seconds + choice_.auto_share_start - now);
    dialog.mode = 0;
    dialog.file = file.folder + file.name;
    dialog.link = file.link;
    dialog.status = AutoShareStatusLine(file.size, remaining, choice_.auto_share_start);
    if (dialog.ShowModal() == wxID_OK) choice_.auto_share_on = 0;
    return;
  }
  const int64_t now = GetTimeOfDay();
  dialog.mode = 1;
  dialog.file = row->folder + row->name;
  dialog.link = row->link;
  dialog.status = AutoShareStatusLine(row->size, 0, now);
  if (dialog.ShowModal() != wxID_OK) return;
  choice_.auto_share_on = 1;
  choice_.auto_share_seconds = dialog.share_time;
  choice_.auto_share_start = now;
  choice_.auto_share_file = *row;
}
