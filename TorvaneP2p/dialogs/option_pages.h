// The four pages of the option sheet: views over the page records of the
// setting command. Each page shows its values when it is built and copies
// its controls back into them (TakeValues) when the user leaves it for
// another tab or presses OK; a value it cannot take keeps the sheet open on
// that page with the control focused. Control ids and texts are the
// client's own (the language file's sections "TorvaneP2p-PageCore",
// "TorvaneP2p-PageClinet", "TorvaneP2p-PageExt", "TorvaneP2p-PagePeer").
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <wx/panel.h>

#include "TorvaneP2p/data/setting_command.h"

class KX_IniRW;
class wxCheckBox;
class wxChoice;
class wxComboBox;
class wxFlexGridSizer;
class wxListCtrl;
class wxListEvent;
class wxMenu;
class wxSizer;
class wxTextCtrl;

namespace option_text {
// The pages' texts are UTF-8; wx's are wide.
inline wxString Wide(const std::string& text) { return wxString::FromUTF8(text); }
inline std::string Narrow(const wxString& text) { return text.ToStdString(wxConvUTF8); }

// What a numeric edit refuses, and the ranges of its kinds.
inline constexpr char kEnterInteger[] = "Enter an integer.";
inline constexpr char kEnterPositive[] = "Enter a positive integer.";
inline constexpr int64_t kInt32Low = std::numeric_limits<int32_t>::min();
inline constexpr int64_t kInt32High = std::numeric_limits<int32_t>::max();
inline constexpr int64_t kUint32High = std::numeric_limits<uint32_t>::max();
}  // namespace option_text

// A message of the sheet or a page, in the generic box: the same on every
// desktop, and a wx dialog that window tests can answer.
void ShowOptionMessage(wxWindow* parent, const std::string& text);

class OptionPage : public wxPanel {
 public:
  OptionPage(wxWindow* parent, const KX_IniRW* language, const char* section);
  // Copies the controls into the page values; false, after telling the
  // user, when a control holds a value the page cannot take.
  virtual bool TakeValues() = 0;
  // The control TakeValues last refused, to be focused once its page shows.
  wxWindow* RefusedControl() const { return refused_; }

 protected:
  // The language text of `key` in the page's section, else `fallback`.
  std::string Text(const char* key, const std::string& fallback) const;
  // A label (id `label_id`, text of `key`) and a one-line edit in `grid`.
  wxTextCtrl* AddEdit(wxFlexGridSizer* grid, int label_id, const char* key, const char* template_text, int edit_id,
                      const std::string& value, long style = 0);
  wxTextCtrl* AddNumber(wxFlexGridSizer* grid, int label_id, const char* key, const char* template_text, int edit_id,
                        int64_t value);
  wxCheckBox* AddCheck(wxSizer* sizer, int id, const char* key, const char* template_text, bool value);
  wxSizer* AddGroup(wxSizer* page, int id, const char* key, const char* template_text, wxFlexGridSizer*& grid);
  // A numeric edit's value within low..high; when it is none, `message` is
  // shown, the edit focused and nullopt returned.
  bool TakeNumber(wxTextCtrl* edit, int64_t low, int64_t high, const std::string& message, int64_t& out);
  void Refuse(wxWindow* control, const std::string& message);

  const KX_IniRW* language_;
  const char* section_;
  wxWindow* refused_ = nullptr;
};

// The overlay core's counts and time-outs, the node's account and country,
// the IP protocol, accepted network, network type and private mode.
class CPageTorvane : public OptionPage {
 public:
  CPageTorvane(wxWindow* parent, const KX_IniRW* language, CorePageValues& values);
  bool TakeValues() override;

 private:
  struct NumberEdit {
    wxTextCtrl* edit;
    int32_t* value;
  };
  CorePageValues& values_;
  std::vector<NumberEdit> numbers_;
  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxTextCtrl* country_ = nullptr;
  wxChoice* protocol_ = nullptr;
  wxChoice* accept_ = nullptr;
  wxChoice* net_type_ = nullptr;
  wxCheckBox* private_mode_ = nullptr;
};

// The client's transfers, sounds, save folder and web address. The share
// editor is opened through `open_share_editor` (true when it was closed
// with OK); without one the My share button is disabled.
class CPageClient : public OptionPage {
 public:
  CPageClient(wxWindow* parent, const KX_IniRW* language, ClientPageValues& values,
              std::function<bool(int64_t split_size)> open_share_editor);
  bool TakeValues() override;
  // The save folder edit (read-only; the Folder button fills it).
  wxTextCtrl* SaveFolderEdit() const { return save_folder_; }
  void OnFolder();
  void OnMyShare();

 private:
  struct NumberEdit {
    wxTextCtrl* edit;
    int64_t low;
    int64_t high;
    std::function<void(int64_t)> store;
  };
  ClientPageValues& values_;
  std::function<bool(int64_t)> open_share_editor_;
  std::vector<NumberEdit> numbers_;
  std::vector<std::pair<wxCheckBox*, int32_t*>> checks_;
  wxTextCtrl* save_folder_ = nullptr;
  wxTextCtrl* site_url_ = nullptr;
};

// Listen port, Jfile channels, hobbies, language, location, web address,
// language file and the authentication server's address and account.
class CPageExt : public OptionPage {
 public:
  CPageExt(wxWindow* parent, const KX_IniRW* language, ExtPageValues& values, const std::string& program_folder);
  bool TakeValues() override;

 private:
  ExtPageValues& values_;
  wxTextCtrl* listen_port_ = nullptr;
  wxTextCtrl* jfile_channels_ = nullptr;
  wxTextCtrl* jfile_uploads_ = nullptr;
  wxChoice* hobbies_[3] = {nullptr, nullptr, nullptr};
  wxTextCtrl* language_name_ = nullptr;
  wxTextCtrl* location_ = nullptr;
  wxTextCtrl* url_ = nullptr;
  wxComboBox* language_file_ = nullptr;
  wxTextCtrl* auth_address_ = nullptr;
  wxTextCtrl* auth_port_ = nullptr;
  wxTextCtrl* auth_user_ = nullptr;
  wxTextCtrl* auth_password_ = nullptr;
};

// The static peers and broadcast ranges of "userpeer.txt" and
// "staticbroad.txt", read the first time the page is shown (Load).
class CPageServerPeer : public OptionPage {
 public:
  CPageServerPeer(wxWindow* parent, const KX_IniRW* language, PeerPageValues& values);
  bool TakeValues() override { return true; }
  // Reads both files into the lists once; later calls do nothing.
  void Load();
  wxListCtrl* StaticPeerList() const { return peers_; }
  wxListCtrl* BroadRangeList() const { return ranges_; }
  // The popups, built as they are shown.
  std::unique_ptr<wxMenu> MakeStaticPeerMenu() const;
  std::unique_ptr<wxMenu> MakeBroadRangeMenu() const;

 private:
  void ApplyColumns(wxListCtrl* list, const char* const keys[3]);
  void FillStaticPeerList();
  void FillBroadRangeList();
  void OnAddStaticPeer();
  void OnAddBroadRange();
  bool AskForEntry(const char* body1_key, const char* body1, const char* body2_key, const char* body2,
                   const std::string& second_edit, std::string& first, std::string& second, bool& ipv6,
                   bool& private_net);
  static std::vector<int> SelectedRows(const wxListCtrl* list);

  PeerPageValues& values_;
  bool loaded_ = false;
  wxListCtrl* peers_ = nullptr;
  wxListCtrl* ranges_ = nullptr;
};
