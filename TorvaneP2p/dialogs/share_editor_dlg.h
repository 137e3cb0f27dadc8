// The share editor: the modal dialog in which the user decides which files
// the client shares. It works on the client's share list in place (it is
// opened only while the client is stopped, so no other thread uses the
// list): files and whole folder trees are added as pending records, records
// removed, turned from Jfile into Zt, checked, their links shown and copied.
// OK after changes runs the processing dialog first, which builds the hash
// files and links. The editor also chooses or ends the automatic sharing of
// one file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "TorvaneP2p/data/share_commands.h"
#include "TorvaneP2p/dialogs/share_list_view.h"

class TorvaneClientState;
class wxCheckBox;
class wxListCtrl;
class wxListEvent;
class wxMenu;
class wxTextCtrl;

inline constexpr int IDD_SHARE_EDITOR = 134;
inline constexpr int IDC_SHARE_ADD_DIR = 3;
inline constexpr int IDC_SHARE_ADD_FILE = 4;
inline constexpr int IDC_SHARE_DELETE = 5;
inline constexpr int IDC_SHARE_GET_URL = 6;
inline constexpr int IDC_SHARE_CLEAR = 7;
inline constexpr int IDC_SHARE_CHECK = 8;
inline constexpr int IDC_SHARE_AUTO = 9;
inline constexpr int IDC_SHARE_LIST = 1017;
inline constexpr int IDC_SHARE_JFILE_SIZE = 1019;
inline constexpr int IDC_SHARE_SUMMARY = 1023;
inline constexpr int IDC_SHARE_LINK = 1024;
inline constexpr int IDC_SHARE_NO_ZT = 1075;
// Popup menu of the list.
inline constexpr int ID_SHARE_ZT_MODE = 32791;
inline constexpr int ID_SHARE_JFILE_MODE = 32792;
inline constexpr int ID_SHARE_AUTO_START = 32793;
inline constexpr int ID_SHARE_DELETE_ITEMS = 32794;
inline constexpr int ID_SHARE_GET_URL = 32795;
inline constexpr int ID_SHARE_ADD_FILE = 32796;
inline constexpr int ID_SHARE_ADD_DIR = 32797;

// Sorts the share list by a clicked column, stably: 1 by name (bytes), 2 by
// type, 4 by link, 5 by folder, every other column by size.
void SortShareRecords(std::vector<KX_UResourceClass>& shares, int column, bool descending);

class CResourceDlg : public wxDialog {
 public:
  // `choice` holds the dirty flag and the auto-share members, filled by the
  // opener and read back after wxID_OK.
  CResourceDlg(wxWindow* parent, TorvaneClientState& state, ShareEditorState& choice);

  // The pickers of Add file and Add dir: the desktop's open-file dialog and
  // folder picker. Empty results mean cancelled.
  std::function<std::vector<std::string>()> pick_files;
  std::function<std::string()> pick_folder;

  wxListCtrl* List() const { return list_; }
  wxTextCtrl* Summary() const { return summary_; }
  std::unique_ptr<wxMenu> MakeListMenu() const;
  void FillList();

 private:
  void BindCommands();
  void OnAddFile();
  void OnAddDir();
  void OnDelete();
  void OnGetUrl();
  void OnClear();
  void OnZtMode();
  void OnCheck();
  void OnOk();
  void OnAuto();
  void OnClick(wxListEvent& event);
  void OnDoubleClick(wxListEvent& event);
  void OnColumnClick(wxListEvent& event);
  bool ShowsRow(long row) const;
  // Runs the processing dialog over the share list; its result.
  int RunProcessing(uint8_t check_mode);
  std::string Text(const char* key, const std::string& fallback) const;

  TorvaneClientState& state_;
  ShareEditorState& choice_;
  ShareIcons icons_;
  uint8_t sort_descending_ = 1;
  int sort_column_ = 0;
  wxListCtrl* list_ = nullptr;
  wxTextCtrl* summary_ = nullptr;
  wxTextCtrl* link_ = nullptr;
  wxCheckBox* no_zt_ = nullptr;
};
