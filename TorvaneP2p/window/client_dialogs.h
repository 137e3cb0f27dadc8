// The small modal dialogs of the main window: download options, search
// options, key search and the general input dialog. Each holds its values as
// members that the caller sets before ShowModal and reads after wxID_OK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/dialog.h>

class KX_IniRW;
class wxCheckBox;
class wxChoice;
class wxTextCtrl;
class wxListCtrl;

// Control ids of the dialogs, as the window's tests find them.
inline constexpr int IDC_DLG_EDIT1 = 1023;
inline constexpr int IDC_DLG_EDIT2 = 1024;
inline constexpr int IDC_DLG_EDIT3 = 1025;
inline constexpr int IDC_DLG_EDIT4 = 1026;
inline constexpr int IDC_DLG_CHECK1 = 1037;
inline constexpr int IDC_DLG_CHECK2 = 1038;
inline constexpr int IDC_DLG_CHECK3 = 1039;
inline constexpr int IDC_DLG_TYPE = 1029;

// The text of `key` in `section`, or `fallback` when it is missing or blank.
std::string LanguageText(const KX_IniRW* language, const char* section, const char* key, const std::string& fallback);
// "%I64dBytes", or "%.2fKB [%I64d]" and the larger units.
std::string DownloadSizeText(int64_t size);

// Confirms new downloads: the file (or the files) and where they go.
class CDownDlg : public wxDialog {
 public:
  CDownDlg(wxWindow* parent, const KX_IniRW* language);
  int ShowModal() override;

  std::string file_name;
  std::string link;
  std::string save_folder;
  bool break_continue = true;
  bool verify = false;
  bool reserved_option = false;
  int64_t file_size = 0;
  std::vector<std::string> resource_names;
  std::vector<std::string> resource_links;
  std::vector<int64_t> resource_sizes;

 private:
  void Build();
  void BrowseSaveFolder();
  const KX_IniRW* language_;
  wxTextCtrl* name_edit_ = nullptr;
  wxTextCtrl* link_edit_ = nullptr;
  wxTextCtrl* folder_edit_ = nullptr;
  wxCheckBox* break_box_ = nullptr;
  wxCheckBox* verify_box_ = nullptr;
  wxCheckBox* reserved_box_ = nullptr;
};

// The size window, resource type and node range of key-word searches.
class COptDlg : public wxDialog {
 public:
  COptDlg(wxWindow* parent, const KX_IniRW* language);
  int ShowModal() override;

  int64_t min_size = 0;
  int64_t max_size = 0;
  int32_t resource_type = 2;
  int32_t start_node = 0;
  int32_t max_nodes = 0;

 private:
  const KX_IniRW* language_;
  wxTextCtrl* min_edit_ = nullptr;
  wxTextCtrl* max_edit_ = nullptr;
  wxChoice* type_list_ = nullptr;
  wxTextCtrl* start_edit_ = nullptr;
  wxTextCtrl* nodes_edit_ = nullptr;
};

// Key words, a file size and a maximum number of sends.
class CKeySearchDlg : public wxDialog {
 public:
  explicit CKeySearchDlg(wxWindow* parent);
  int ShowModal() override;

  std::string key_words;
  int64_t file_size = 0;
  int32_t max_sends = 0;

 private:
  wxTextCtrl* key_edit_ = nullptr;
  wxTextCtrl* size_edit_ = nullptr;
  wxTextCtrl* sends_edit_ = nullptr;
};

// A head text, one or two labelled edits, up to two check boxes.
class CInputDlg : public wxDialog {
 public:
  explicit CInputDlg(wxWindow* parent);
  int ShowModal() override;

  std::string head_text;
  std::string first_label;
  std::string first_edit;
  std::string second_label;
  std::string second_edit;
  bool show_second_edit = false;
  std::string check1_text;
  bool check1 = false;
  bool show_check1 = false;
  std::string check2_text;
  bool check2 = false;
  bool show_check2 = false;
  std::string ok_text;
  std::string cancel_text;
};

// Reads a decimal whole number of an edit; `fallback` for anything else.
int64_t EditNumber(const wxTextCtrl* edit, int64_t fallback);
