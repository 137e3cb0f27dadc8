// The tool's small dialogs: the install question, the number input of the
// authentication server's command, a question or message with its buttons,
// and the program settings dialog. Each takes its texts from the language
// file it is given (none: the built-in texts).
#pragma once

#include <string>
#include <vector>

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "TorvaneAdmin/admin_settings.h"

class KX_IniRW;

// A language text: the key's value after its leading blanks, or `fallback`
// when the key is missing or empty.
std::string LanguageText(const KX_IniRW* language, const char* section, const char* key, const char* fallback = "");

// "Auto start mode": OK installs with automatic start, Cancel on demand.
class CAutoModeDlg : public wxDialog {
 public:
  // `with_system`: the service manager starts automatic services with the
  // system; otherwise they start when the operator logs in to a desktop.
  CAutoModeDlg(wxWindow* parent, const KX_IniRW* language, bool with_system);
};

// One line of input, at most 256 characters.
class CInputsDlg : public wxDialog {
 public:
  static constexpr int kMaxChars = 256;
  CInputsDlg(wxWindow* parent, const KX_IniRW* language);
  std::string Text() const { return edit_->GetValue().utf8_string(); }
  wxTextCtrl* Edit() const { return edit_; }

 private:
  wxTextCtrl* edit_ = nullptr;
};

// A text with Yes and No (`ask`) or only OK; ShowModal gives wxID_YES,
// wxID_NO or wxID_OK.
class AdminMessageDlg : public wxDialog {
 public:
  AdminMessageDlg(wxWindow* parent, const std::string& text, bool ask);
};

// "Program set": the program settings.
class CProgSetDlg : public wxDialog {
 public:
  CProgSetDlg(wxWindow* parent, const KX_IniRW* language, const std::vector<std::string>& language_files,
              const AdminProgramSettings& settings);
  // False (after telling the operator) when a number field holds no number.
  bool ReadValues(SettingsDialogValues* values);

  wxComboBox* LanguageBox() const { return language_; }
  wxTextCtrl* RefreshEdit() const { return refresh_; }
  wxTextCtrl* ZtSizeEdit() const { return zt_size_; }
  wxTextCtrl* AddressEdit() const { return address_; }
  wxTextCtrl* PortEdit() const { return port_; }
  wxChoice* ProtocolBox() const { return protocol_; }

 private:
  void OnOk(wxCommandEvent& event);

  wxComboBox* language_ = nullptr;
  wxTextCtrl* refresh_ = nullptr;
  wxTextCtrl* zt_size_ = nullptr;
  wxTextCtrl* address_ = nullptr;
  wxTextCtrl* port_ = nullptr;
  wxChoice* protocol_ = nullptr;
  SettingsDialogValues values_;
};
