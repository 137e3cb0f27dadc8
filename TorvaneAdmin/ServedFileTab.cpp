#include "TorvaneAdmin/ServedFileTab.h"

#include <algorithm>
#include <filesystem>

#include <wx/clipbrd.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>

#include "TorvaneAdmin/admin_dialogs.h"
#include "TorvaneAdmin/folder_scan.h"
#include "TorvaneAdmin/served_file_dialogs.h"
#include "share/file_attributes.h"
#include "base/file_helpers.h"
#include "base/text_format.h"
#include "window_layer/smart_image_list_wx.h"
#include "window_layer/window_ids.h"

namespace {

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

struct PopupItem {
  int id;
  const char* key;
  const char* template_text;
};

constexpr PopupItem kPopupItems[] = {
    {ID_SHARE_RELOAD, "Sharepop_Reload", "Reload share"},
    {ID_SHARE_ADD_DIR, "Sharepop_AddDir", "Add dir"},
    {ID_SHARE_ADD_FILE, "Sharepop_AddFile", "Add file"},
    {ID_SHARE_REMOVE, "Sharepop_Remove", "Remove share"},
    {ID_SHARE_DELETE, "Sharepop_Delete", "Delete share"},
    {ID_SHARE_CHECK, "Sharepop_Recheck", "Check share"},
    {ID_SHARE_COPY_URL, "Sharepop_Geturl", "Copy url"},
    {ID_SHARE_COPY_NIMB, "Sharepop_Getnimb", "Copy nimb"},
    {ID_SHARE_OUTPUT_URL, "Sharepop_Outputurl", "Output url"},
    {ID_SHARE_OUTPUT_NIMB, "Sharepop_Outputnimb", "Output nimb"},
    {32803, "Sharepop_ServerReload", "Service reload"},
    {ID_SHARE_FILTER_SAME, "Sharepop_Filter", "Filter same"},
    {ID_SHARE_SAVE, "Sharepop_SaveRes", "Save share"},
    {ID_SHARE_CHANGE_MODE, "Sharepop_ChangeMode", "Change mode"},
    {ID_SHARE_REMAKE, "Sharepop_ReMake", "Remake"},
    {ID_SHARE_COMPARE, "Sharepop_Compare", "Compare"},
};
constexpr PopupItem kSelectItems[] = {
    {ID_SHARE_SELECT_ALL, "Sharepop_PopAll", "All itmes"},
    {ID_SHARE_SELECT_BAD, "Sharepop_PopBad", "Bad items"},
    {ID_SHARE_SELECT_GOOD, "Sharepop_PopGood", "Good items"},
    {ID_SHARE_SELECT_ZT, "Sharepop_PopZt", "zt itmes"},
    {ID_SHARE_SELECT_JFILE, "Sharepop_PopJfile", "jfile itmes"},
};

// Rule B: the template text unless the language file has a text.
wxString PopupText(const KX_IniRW* language, const PopupItem& item) {
  return Wx(LanguageText(language, "Menu_Sharepop", item.key, item.template_text));
}

const char* StatusText(uint8_t bad) {
  if (bad == kResGood) return "OK";
  return bad == kResMissing ? "X Not exist" : "X Bad file size";
}

size_t CountSameLink(const std::vector<KX_ResData>& items, const KX_ResData& of) {
  return static_cast<size_t>(std::count_if(items.begin(), items.end(), [&](const KX_ResData& item) {
    return item.bad != kResMissing && !item.link.empty() && item.size == of.size && EqualNoCase(item.link, of.link);
  }));
}

}  // namespace

ServedFileTab::ServedFileTab(wxWindow* owner, ServedFileTabControls controls, const KX_IniRW* language,
                             const AdminProgramSettings* settings, std::string list_folder, std::string output_folder)
    : owner_(owner),
      controls_(controls),
      language_(language),
      settings_(settings),
      list_folder_(std::move(list_folder)),
      output_folder_(std::move(output_folder)) {
  pick_folder = [this](std::string* folder) {
    wxDirDialog dialog(owner_, "Select folder", "", wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return false;
    *folder = dialog.GetPath().utf8_string();
    if (folder->empty() || folder->back() != '/') *folder += '/';
    return true;
  };
  pick_files = [this](std::vector<std::string>* paths) {
    wxFileDialog dialog(owner_, "Add file", "", "", "*", wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return false;
    wxArrayString chosen;
    dialog.GetPaths(chosen);
    for (const wxString& path : chosen) paths->push_back(path.utf8_string());
    return true;
  };
}

std::vector<wxAcceleratorEntry> ServedFileTab::Accelerators() {
  return {
      {wxACCEL_CTRL, '1', WxCommandId(ID_ACCEL_COPY_LINKS)},
      {wxACCEL_CTRL | wxACCEL_ALT, 'R', WxCommandId(ID_ACCEL_CHECK_SHARE)},
      {wxACCEL_CTRL | wxACCEL_ALT, 'U', WxCommandId(ID_ACCEL_REBUILD_NIMB)},
      {wxACCEL_CTRL | wxACCEL_ALT, 'D', WxCommandId(ID_ACCEL_DELETE_UNFINISHED)},
      {wxACCEL_CTRL, 'P', WxCommandId(ID_ACCEL_COMPARE_PICKED)},
  };
}

void ServedFileTab::BindCommands() {
  for (int id : {ID_SHARE_RELOAD, ID_SHARE_ADD_DIR, ID_SHARE_ADD_FILE, ID_SHARE_REMOVE, ID_SHARE_DELETE,
                 ID_SHARE_CHECK, ID_SHARE_COPY_URL, ID_SHARE_COPY_NIMB, ID_SHARE_OUTPUT_URL, ID_SHARE_OUTPUT_NIMB,
                 ID_SHARE_FILTER_SAME, ID_SHARE_SAVE, ID_SHARE_CHANGE_MODE, ID_SHARE_REMAKE, ID_SHARE_COMPARE,
                 ID_SHARE_SELECT_ALL, ID_SHARE_SELECT_BAD, ID_SHARE_SELECT_GOOD, ID_SHARE_SELECT_ZT,
                 ID_SHARE_SELECT_JFILE, ID_ACCEL_COPY_LINKS, ID_ACCEL_REBUILD_NIMB, ID_ACCEL_CHECK_SHARE,
                 ID_ACCEL_DELETE_UNFINISHED, ID_ACCEL_COMPARE_PICKED}) {
    owner_->Bind(wxEVT_MENU, [this, id](wxCommandEvent&) { Command(id); }, WxCommandId(id));
  }
  controls_.list->Bind(wxEVT_LIST_COL_CLICK, &ServedFileTab::OnColumnClick, this);
  // One popup per right-click (or menu key): the list reports a right-click
  // on a row and then asks for the context menu of the same click; only the
  // latter shows it, for the row under the click (the selected one for the
  // key), so that a command that refills the list cannot bring it back.
  controls_.list->Bind(wxEVT_CONTEXT_MENU, &ServedFileTab::OnContextMenu, this);
  controls_.list->Bind(wxEVT_LEFT_DCLICK, &ServedFileTab::OnDoubleClick, this);
}

NimbLinkPlace ServedFileTab::Place() const {
  const uint16_t node_port = installed_node_port ? installed_node_port() : 0;
  return NimbLinkPlace{settings_->server_addr, NimbLinkPort(*settings_, node_port), settings_->url_protocol};
}

void ServedFileTab::Command(int id) {
  switch (id) {
    case ID_SHARE_RELOAD: return ReloadResourceList();
    case ID_SHARE_ADD_DIR: return OnAddDir();
    case ID_SHARE_ADD_FILE: return OnAddFile();
    case ID_SHARE_REMOVE: return OnRemoveShare(false);
    case ID_SHARE_DELETE: return OnRemoveShare(true);
    case ID_SHARE_CHECK:
    case ID_ACCEL_CHECK_SHARE: return RecountAndSaveResources(false);
    case ID_SHARE_SAVE: return RecountAndSaveResources(true);
    case ID_SHARE_COPY_URL:
    case ID_SHARE_COPY_NIMB:
    case ID_ACCEL_COPY_LINKS: return OnCopy(id);
    case ID_SHARE_OUTPUT_URL: return OnOutput(false);
    case ID_SHARE_OUTPUT_NIMB: return OnOutput(true);
    case ID_SHARE_FILTER_SAME:
      return SelectWhere([this](const KX_ResData& item) {
        return item.bad == kResGood && !item.link.empty() && CountSameLink(list_.Items(), item) >= 2;
      });
    case ID_SHARE_REMAKE: return OnRemake();
    case ID_SHARE_COMPARE: return OnCompareFolder();
    case ID_ACCEL_COMPARE_PICKED: return OnComparePickedFolder();
    case ID_SHARE_SELECT_ALL: return SelectWhere([](const KX_ResData&) { return true; });
    case ID_SHARE_SELECT_BAD: return SelectWhere([](const KX_ResData& item) { return item.bad != kResGood; });
    case ID_SHARE_SELECT_GOOD:
      return SelectWhere([](const KX_ResData& item) {
        return item.bad == kResGood && item.state == kResMade && !item.link.empty();
      });
    case ID_SHARE_SELECT_ZT:
      return SelectWhere([](const KX_ResData& item) { return item.bad == kResGood && !item.jfile_only; });
    case ID_ACCEL_REBUILD_NIMB:
      list_.RebuildNimbLinks(Place());
      return FillResourceListView();
    case ID_ACCEL_DELETE_UNFINISHED: return OnDeleteUnfinished();
    default: return;  // "Change mode" and "jfile itmes" do nothing
  }
}

void ServedFileTab::ReloadResourceList() {
  list_.Items().clear();
  list_.Load(ListPath());
  // The list file keeps the Zt links only; the nimb links are made again.
  list_.RebuildNimbLinks(Place());
  FillResourceListView();
}

void ServedFileTab::FillResourceListView() {
  wxListCtrl* view = controls_.list;
  view->Freeze();
  view->DeleteAllItems();
  const std::vector<KX_ResData>& items = list_.Items();
  for (size_t i = 0; i < items.size(); ++i) {
    const KX_ResData& item = items[i];
    const int image = file_icons_ != nullptr ? std::max(file_icons_->GetFileIcon(item.name.c_str()), 0) : -1;
    const long row = view->InsertItem(static_cast<long>(i), wxString::Format("%zu", i), image);
    view->SetItem(row, 1, Wx(item.name));
    view->SetItem(row, 2, Wx(FormatText("%.2f MB [%lld]", static_cast<double>(static_cast<float>(item.size / 1048576.0)),
                                        static_cast<long long>(item.size))));
    view->SetItem(row, 3, item.jfile_only ? "Jfile" : "Zt + Nimb");
    view->SetItem(row, 4, StatusText(item.bad));
    view->SetItem(row, 5, wxString::Format("%d", item.stamp));
    view->SetItem(row, 6, Wx(item.folder));
    view->SetItem(row, 7, Wx(item.link));
    if (!item.jfile_only && !item.nimb_link.empty()) view->SetItem(row, 8, Wx(item.nimb_link));
  }
  if (file_icons_ != nullptr && file_images_ != nullptr) UpdateImageList(*file_icons_, *file_images_);
  view->Thaw();
}

std::vector<int32_t> ServedFileTab::GetSelectedRows() const {
  std::vector<int32_t> rows;
  long row = -1;
  while ((row = controls_.list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) != -1)
    rows.push_back(static_cast<int32_t>(row));
  std::sort(rows.begin(), rows.end());
  return rows;
}

void ServedFileTab::SelectWhere(const std::function<bool(const KX_ResData&)>& condition) {
  const long rows = std::min<long>(controls_.list->GetItemCount(), static_cast<long>(list_.Items().size()));
  for (long row = 0; row < rows; ++row) {
    const bool on = condition(list_.Items()[static_cast<size_t>(row)]);
    controls_.list->SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
  }
}

void ServedFileTab::ShowRefused(const std::vector<std::string>& refused) {
  if (refused.empty()) return;
  std::string text = "These files cannot be served: a name or folder holds a line break or one of ? * \\\n";
  for (size_t i = 0; i < refused.size() && i < 10; ++i) text += refused[i] + "\n";
  if (refused.size() > 10) text += FormatText("... and %zu more\n", refused.size() - 10);
  AdminMessageDlg(owner_, text, false).ShowModal();
}

void ServedFileTab::OnAddFile() {
  std::vector<std::string> paths;
  if (!pick_files || !pick_files(&paths)) return;
  std::vector<std::string> refused;
  for (const std::string& path : paths) {
    std::string folder, name;
    uint64_t size = 0;
    if (!SplitServedPath(path, &folder, &name) || !GetFileSizeUtf8(path.c_str(), &size)) continue;
    if (IsHashFileName(name) || size == 0) continue;
    bool added = false;
    const ServedNameCheck check = list_.AddServedFile(folder, name, static_cast<int64_t>(size), false, &added);
    if (check != ServedNameCheck::kOk) refused.push_back(path);
  }
  FillResourceListView();
  ShowRefused(refused);
}

void ServedFileTab::OnAddDir() {
  std::string folder;
  if (!pick_folder || !pick_folder(&folder)) return;
  FolderScanResult scan;
  if (ScanFolderFiles(folder, &scan) == 0) return;
  const AddDirOutcome outcome = AddScannedFiles(list_, scan);
  FillResourceListView();
  ShowRefused(outcome.refused);
}

void ServedFileTab::OnComparePickedFolder() {
  std::string folder;
  if (!pick_folder || !pick_folder(&folder) || folder.size() < 3) return;
  CompareFolder(folder);
}

void ServedFileTab::OnCompareFolder() {
  const std::vector<int32_t> rows = GetSelectedRows();
  if (rows.size() != 1 || static_cast<size_t>(rows[0]) >= list_.Items().size()) return;
  CompareFolder(list_.Items()[static_cast<size_t>(rows[0])].folder);
}

void ServedFileTab::CompareFolder(const std::string& folder) {
  FolderScanResult scan;
  bool stop = false;
  ScanFolderForCompare(folder, &scan, &stop, [this](size_t found) {
    const std::string question =
        FormatText("Pay attention: total %zu files found , do you want continue[y/n]?", found);
    return AdminMessageDlg(owner_, question, true).ShowModal() == wxID_YES;
  });
  if (stop) return;
  std::vector<KX_ResData> items = BuildCompareItems(list_, scan);
  AddGoneItems(list_, folder, scan, &items);
  CFolderCompare dialog(owner_, language_, &items, folder, file_icons_);
  if (dialog.ShowModal() != wxID_OK) return;
  const AddDirOutcome outcome = AddCheckedCompareItems(list_, items, settings_->zt_split_size);
  if (outcome.added > 0) FillResourceListView();
  ShowRefused(outcome.refused);
}

void ServedFileTab::RecountAndSaveResources(bool save) {
  if (list_.CountWaiting() != 0) {
    std::string question = LanguageText(language_, "Porgram_CommonInfo", "Program_WantToCheck",
                                        "Do you want to count share resource before save?");
    if (AdminMessageDlg(owner_, question, true).ShowModal() == wxID_YES) {
      CProcWaitDlg processing(owner_, &list_.Items(), processing_hook);
      if (processing.ShowModal() != wxID_OK) {
        FillResourceListView();
        return;
      }
    }
  }
  if (!save) {
    list_.RebuildNimbLinks(Place());
    FillResourceListView();
    return;
  }
  // The list lies in the serving node's home, which a node never installed
  // or started has not made yet.
  std::error_code made;
  std::filesystem::create_directories(list_folder_, made);
  if (list_.Save(ListPath()) != ServedSaveResult::kSaved) {
    AdminMessageDlg(owner_, "Failed to save " + ListPath() + "; the file as it was is kept.", false).ShowModal();
    return;
  }
  ReloadResourceList();
}

void ServedFileTab::OnRemoveShare(bool delete_files) {
  std::vector<int32_t> rows = GetSelectedRows();
  std::vector<KX_ResData>& items = list_.Items();
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (*row < 0 || static_cast<size_t>(*row) >= items.size()) continue;
    const KX_ResData& item = items[static_cast<size_t>(*row)];
    if (delete_files) {
      for (const std::string& path : {item.FullPath(), item.HashFilePath()})
        DeleteFilesToRecycleBin(path.c_str(), path.size() + 1);
    }
    items.erase(items.begin() + *row);
  }
  FillResourceListView();
}

void ServedFileTab::CopyText(const std::string& text) {
  if (text.empty() || !wxTheClipboard->Open()) return;
  wxTheClipboard->SetData(new wxTextDataObject(Wx(text)));
  wxTheClipboard->Close();
}

void ServedFileTab::OnCopy(int id) {
  std::string text;
  for (int32_t row : GetSelectedRows()) {
    if (row < 0 || static_cast<size_t>(row) >= list_.Items().size()) continue;
    KX_ResData& item = list_.Items()[static_cast<size_t>(row)];
    if (item.link.empty()) continue;
    if (id == ID_SHARE_COPY_URL) {
      text += RebuiltLinkOf(item) + "\r\n";
    } else if (id == ID_ACCEL_COPY_LINKS) {
      text += item.link + "\r\n";
    } else if (!item.jfile_only) {
      item.nimb_link.clear();
      if (item.link.size() >= kServedMinRebuildLink) MakeNimbLink(item.link, Place(), &item.nimb_link);
      text += item.nimb_link + "\r\n";
    }
  }
  if (id == ID_SHARE_COPY_NIMB) FillResourceListView();
  CopyText(text);
}

void ServedFileTab::OnOutput(bool nimb) {
  const std::vector<int32_t> rows = GetSelectedRows();
  if (rows.empty()) return;
  const std::string text = nimb ? list_.NimbLinksOf(rows, Place()) : list_.RebuiltLinksOf(rows);
  if (!text.empty()) AppendTextToFileUtf8(output_folder_ + (nimb ? kOutputNimbFile : kOutputUrlFile), text);
}

void ServedFileTab::OnRemake() {
  for (int32_t row : GetSelectedRows()) {
    if (row < 0 || static_cast<size_t>(row) >= list_.Items().size()) continue;
    KX_ResData& item = list_.Items()[static_cast<size_t>(row)];
    if (item.bad == kResMissing) continue;
    const std::string hash = item.HashFilePath();
    DeleteFilesToRecycleBin(hash.c_str(), hash.size() + 1);
    item.state = kResWaiting;
    item.link.clear();
    item.nimb_link.clear();
  }
  FillResourceListView();
}

void ServedFileTab::OnDeleteUnfinished() {
  const char* question = "This will delete .zt seed file for all unfinished resource , are you sure?";
  if (AdminMessageDlg(owner_, question, true).ShowModal() != wxID_YES) return;
  for (KX_ResData& item : list_.Items()) {
    if (item.state != kResWaiting || item.jfile_only) continue;
    DeleteFileUtf8(item.HashFilePath().c_str());
    item.link.clear();
    item.nimb_link.clear();
  }
  FillResourceListView();
}

void ServedFileTab::OnSearch() {
  const std::string text = controls_.search_edit->GetValue().Strip(wxString::both).utf8_string();
  if (text.empty()) return;
  controls_.search_result->SetLabel("");
  controls_.list->SetFocus();
  const bool in_folders = controls_.folder_box->IsChecked();
  const long rows = std::min<long>(controls_.list->GetItemCount(), static_cast<long>(list_.Items().size()));
  int matches = 0;
  for (long row = 0; row < rows; ++row) {
    const KX_ResData& item = list_.Items()[static_cast<size_t>(row)];
    const std::string& field = in_folders ? item.folder : item.name;
    const bool on = field.find(text) != std::string::npos;
    controls_.list->SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    if (on && in_folders && matches == 0) controls_.list->EnsureVisible(row);
    matches += on;
  }
  controls_.search_result->SetLabel(wxString::Format("Total %d selected!", matches));
}

std::unique_ptr<wxMenu> ServedFileTab::BuildSharePopup(long row) const {
  auto menu = std::make_unique<wxMenu>();
  for (const PopupItem& item : kPopupItems) menu->Append(WxCommandId(item.id), PopupText(language_, item));
  auto* select = new wxMenu;
  for (const PopupItem& item : kSelectItems) select->Append(WxCommandId(item.id), PopupText(language_, item));
  menu->AppendSubMenu(select, Wx(LanguageText(language_, "Menu_Sharepop", "Sharepop_SelectPop", "Select")));
  const auto grey = [&](int id) { menu->Enable(WxCommandId(id), false); };
  if (row >= 0 && static_cast<size_t>(row) < list_.Items().size()) {
    const KX_ResData& item = list_.Items()[static_cast<size_t>(row)];
    if (item.link.empty()) {
      grey(ID_SHARE_COPY_URL);
      grey(ID_SHARE_COPY_NIMB);
    }
    // A nimb link names the host: without an address there is none to copy.
    std::string nimb_link;
    if (item.jfile_only || !MakeNimbLink(item.link, Place(), &nimb_link)) grey(ID_SHARE_COPY_NIMB);
    if (item.size < 1) grey(ID_SHARE_CHANGE_MODE);
  } else {
    for (int id : {ID_SHARE_REMOVE, ID_SHARE_DELETE, ID_SHARE_COPY_URL, ID_SHARE_COPY_NIMB, ID_SHARE_CHANGE_MODE,
                   ID_SHARE_COMPARE})
      grey(id);
  }
  return menu;
}

// The list's own hit test counts from below its column header on this
// toolkit, one row off (and none for the last row); the rows' rectangles
// are in the list's client coordinates, as the click is.
long ServedFileTab::PopupRow(const wxPoint& screen_point) const {
  wxListCtrl* list = controls_.list;
  if (screen_point == wxDefaultPosition) return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  const wxPoint point = list->ScreenToClient(screen_point);
  if (point.x < 0 || point.x >= list->GetClientSize().GetWidth()) return -1;
  const long first = std::max(0L, list->GetTopItem());
  const long end = std::min<long>(list->GetItemCount(), first + list->GetCountPerPage() + 2);
  for (long row = first; row < end; ++row) {
    wxRect rect;
    if (list->GetItemRect(row, rect) && point.y >= rect.GetTop() && point.y <= rect.GetBottom()) return row;
  }
  return -1;
}

void ServedFileTab::OnContextMenu(wxContextMenuEvent& event) {
  auto menu = BuildSharePopup(PopupRow(event.GetPosition()));
  owner_->PopupMenu(menu.get());
}

void ServedFileTab::OnColumnClick(wxListEvent& event) {
  sort_column_ = event.GetColumn();
  descending_ = !descending_;
  list_.Sort(sort_column_, descending_);
  FillResourceListView();
}

void ServedFileTab::OnDoubleClick(wxMouseEvent& event) {
  int flags = 0;
  long column = 0;
  const long row = controls_.list->HitTest(event.GetPosition(), flags, &column);
  if (column < 0) column = 0;
  if (row < 0 || static_cast<size_t>(row) >= list_.Items().size()) return;
  const KX_ResData& item = list_.Items()[static_cast<size_t>(row)];
  if (item.link.empty()) return;
  std::string text;
  switch (column) {
    case 0: text = item.link; break;
    case 1: text = item.name; break;
    case 2: text = std::to_string(item.size); break;
    case 3:
    case 4:
    case 5:
    case 7: text = RebuiltLinkOf(item); break;
    case 6: text = item.FullPath(); break;
    default: text = item.nimb_link; break;
  }
  CopyText(text);
}
