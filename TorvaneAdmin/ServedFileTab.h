// The served-file tab of the main window: list view 1006 over the
// served-file list, its popup menu, accelerators, buttons, search and mouse
// actions. The main window creates it over the tab's controls and forwards
// the tab's buttons; everything runs on the window thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/imaglist.h>

#include "TorvaneAdmin/admin_settings.h"
#include "TorvaneAdmin/served_file_list.h"
#include "TorvaneAdmin/served_file_processing.h"
#include "window_layer/CSmartImageList.h"

class KX_IniRW;

inline constexpr int IDR_SHARE_POPUP = 141;
inline constexpr int ID_SHARE_RELOAD = 32790;
inline constexpr int ID_SHARE_ADD_DIR = 32791;
inline constexpr int ID_SHARE_ADD_FILE = 32792;
inline constexpr int ID_SHARE_REMOVE = 32793;
inline constexpr int ID_SHARE_CHECK = 32794;
inline constexpr int ID_SHARE_COPY_URL = 32795;
inline constexpr int ID_SHARE_OUTPUT_URL = 32796;
inline constexpr int ID_SHARE_SELECT_ALL = 32798;
inline constexpr int ID_SHARE_SELECT_BAD = 32799;
inline constexpr int ID_SHARE_SELECT_ZT = 32800;
inline constexpr int ID_SHARE_SELECT_JFILE = 32801;
inline constexpr int ID_SHARE_SELECT_GOOD = 32802;
inline constexpr int ID_SHARE_DELETE = 32804;
inline constexpr int ID_SHARE_COPY_NIMB = 32805;
inline constexpr int ID_SHARE_OUTPUT_NIMB = 32806;
inline constexpr int ID_SHARE_FILTER_SAME = 32807;
inline constexpr int ID_SHARE_SAVE = 32808;
inline constexpr int ID_SHARE_CHANGE_MODE = 32811;
inline constexpr int ID_SHARE_REMAKE = 32812;
inline constexpr int ID_ACCEL_COPY_LINKS = 32813;
inline constexpr int ID_ACCEL_REBUILD_NIMB = 32816;
inline constexpr int ID_ACCEL_CHECK_SHARE = 32817;
inline constexpr int ID_ACCEL_DELETE_UNFINISHED = 32825;
inline constexpr int ID_SHARE_COMPARE = 32827;
inline constexpr int ID_ACCEL_COMPARE_PICKED = 32828;

struct ServedFileTabControls {
  wxListCtrl* list = nullptr;
  wxTextCtrl* search_edit = nullptr;
  wxCheckBox* folder_box = nullptr;
  wxStaticText* search_result = nullptr;
};

class ServedFileTab {
 public:
  // `list_folder` holds "nimb8.txt" (the serving node's home); the link
  // outputs go to `output_folder`. `settings` is read at each use.
  ServedFileTab(wxWindow* owner, ServedFileTabControls controls, const KX_IniRW* language,
                const AdminProgramSettings* settings, std::string list_folder, std::string output_folder);

  // The icons of the rows' file types, for the list view and the folder
  // compare (owned by the owner; the image list by the list view).
  void SetFileIcons(CSmartImageList* icons, wxImageList* images) {
    file_icons_ = icons;
    file_images_ = images;
  }

  // Binds the popup, accelerator and list commands on the owner.
  void BindCommands();
  // The accelerators of the tab, for the owner's table.
  static std::vector<wxAcceleratorEntry> Accelerators();

  // The pickers; tests replace them.
  std::function<bool(std::string*)> pick_folder;
  std::function<bool(std::vector<std::string>*)> pick_files;
  // The port of the node the tool installed, 0 when none is or it cannot
  // be read: the links name it unless the operator set another.
  std::function<uint16_t()> installed_node_port;
  // Handed to each processing run (see ProcWaitJob::before_making).
  std::function<void(const ProcWaitJob&, uint64_t)> processing_hook;

  ServedFileList& List() { return list_; }
  std::string ListPath() const { return list_folder_ + kServedListFile; }

  void ReloadResourceList();
  void FillResourceListView();
  void OnAddFile();
  void OnAddDir();
  void OnComparePickedFolder();
  void OnCompareFolder();
  void CompareFolder(const std::string& folder);
  void RecountAndSaveResources(bool save);
  void OnSearch();
  std::vector<int32_t> GetSelectedRows() const;
  std::unique_ptr<wxMenu> BuildSharePopup(long row) const;
  // The row a popup asked for at `screen_point` is for: the row under it,
  // or the selected one for the menu key (wxDefaultPosition); -1 for none.
  long PopupRow(const wxPoint& screen_point) const;

 private:
  NimbLinkPlace Place() const;
  void Command(int id);
  void ShowRefused(const std::vector<std::string>& refused);
  void SelectWhere(const std::function<bool(const KX_ResData&)>& condition);
  void OnRemoveShare(bool delete_files);
  void OnCopy(int id);
  void OnRemake();
  void OnDeleteUnfinished();
  void OnOutput(bool nimb);
  void OnColumnClick(wxListEvent& event);
  void OnContextMenu(wxContextMenuEvent& event);
  void OnDoubleClick(wxMouseEvent& event);
  void CopyText(const std::string& text);

  wxWindow* owner_;
  ServedFileTabControls controls_;
  const KX_IniRW* language_;
  const AdminProgramSettings* settings_;
  std::string list_folder_;
  std::string output_folder_;
  ServedFileList list_;
  CSmartImageList* file_icons_ = nullptr;
  wxImageList* file_images_ = nullptr;
  int32_t sort_column_ = 0;
  bool descending_ = true;
};
