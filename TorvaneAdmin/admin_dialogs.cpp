#include "TorvaneAdmin/admin_dialogs.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "TorvaneAdmin/admin_ids.h"
#include "base/KX_IniRW.h"
#include "base/text_numbers.h"

namespace {

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

// The button row of a dialog with its OK and Cancel texts.
wxSizer* OkCancelRow(wxDialog* dialog, const std::string& ok, const std::string& cancel) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddStretchSpacer();
  // OK is the default button: Enter in the dialog's fields presses it.
  auto* ok_button = new wxButton(dialog, wxID_OK, Wx(ok));
  ok_button->SetDefault();
  row->Add(ok_button, 0, wxALL, 4);
  row->Add(new wxButton(dialog, wxID_CANCEL, Wx(cancel)), 0, wxALL, 4);
  return row;
}

// A number field: the whole text (blanks around it allowed) is a number.
bool ReadNumberField(const wxTextCtrl* edit, bool must_be_positive, int64_t* out) {
  std::string text = edit->GetValue().utf8_string();
  std::string_view view = text;
  while (!view.empty() && IsScanBlank(view.front())) view.remove_prefix(1);
  while (!view.empty() && IsScanBlank(view.back())) view.remove_suffix(1);
  int64_t value = 0;
  if (!ParseSigned(view, &value) && !(view.starts_with('+') && ParseSigned(view.substr(1), &value))) return false;
  if (must_be_positive && value < 0) return false;
  *out = value;
  return true;
}

}  // namespace

std::string LanguageText(const KX_IniRW* language, const char* section, const char* key, const char* fallback) {
  std::string value;
  if (language != nullptr) language->GetStringTo(section, key, value);
  return value.empty() ? fallback : value;
}

CAutoModeDlg::CAutoModeDlg(wxWindow* parent, const KX_IniRW* language, bool with_system)
    : wxDialog(parent, 140, "Auto start mode") {
  std::string text;
  const std::initializer_list<const char*> system_keys = {
      "AutoMode_static_information1", "AutoMode_static_information2", "AutoMode_static_information3"};
  const std::initializer_list<const char*> desktop_keys = {
      "AutoMode_desktop_information1", "AutoMode_desktop_information2", "AutoMode_desktop_information3"};
  for (const char* key : with_system ? system_keys : desktop_keys) {
    const std::string line = LanguageText(language, "AutoMode_Dialog", key);
    if (!line.empty()) text += line + "\n";
  }
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, IDC_AUTOMODE_STATIC, Wx(text)), 1, wxALL | wxEXPAND, 10);
  column->Add(OkCancelRow(this, "OK", "Cancel"), 0, wxEXPAND | wxALL, 4);
  SetSizerAndFit(column);
}

CInputsDlg::CInputsDlg(wxWindow* parent, const KX_IniRW* language) : wxDialog(parent, 144, "") {
  const std::string prompt = LanguageText(language, "Inputs_Dialog", "InputsDlg_StaticInfo");
  SetTitle(Wx(prompt));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, IDC_INPUTS_STATIC, Wx(prompt)), 0, wxALL | wxEXPAND, 8);
  edit_ = new wxTextCtrl(this, IDC_INPUTS_EDIT, "", wxDefaultPosition, wxSize(320, -1));
  edit_->SetMaxLength(kMaxChars);
  column->Add(edit_, 0, wxALL | wxEXPAND, 8);
  column->Add(OkCancelRow(this, LanguageText(language, "Inputs_Dialog", "InputsDlg_ButtonOK", "OK"),
                          LanguageText(language, "Inputs_Dialog", "InputsDlg_ButtonCancel", "Cancel")),
              0, wxEXPAND | wxALL, 4);
  SetSizerAndFit(column);
}

AdminMessageDlg::AdminMessageDlg(wxWindow* parent, const std::string& text, bool ask)
    : wxDialog(parent, wxID_ANY, "TorvaneAdmin") {
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* label = new wxStaticText(this, wxID_ANY, Wx(text));
  label->Wrap(420);
  column->Add(label, 1, wxALL | wxEXPAND, 12);
  column->Add(CreateButtonSizer(ask ? wxYES_NO : wxOK), 0, wxEXPAND | wxALL, 6);
  SetSizerAndFit(column);
  if (ask) SetEscapeId(wxID_NO);
}

CProgSetDlg::CProgSetDlg(wxWindow* parent, const KX_IniRW* language, const std::vector<std::string>& language_files,
                         const AdminProgramSettings& s)
    : wxDialog(parent, 131, "Program set") {
  const auto text = [language](const char* key, const char* fallback) {
    return Wx(LanguageText(language, "Set_Dialog", key, fallback));
  };
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* set = new wxStaticBoxSizer(new wxStaticBox(this, IDC_SET_GROUP_1, text("Set_Group_1", "Set")), wxVERTICAL);
  auto* set_grid = new wxFlexGridSizer(2, 6, 10);
  wxArrayString names;
  for (const std::string& name : language_files) names.Add(Wx(name));
  language_ = new wxComboBox(this, IDC_SET_COMBO_LANGUAGE, Wx(s.language_file), wxDefaultPosition,
                             wxSize(240, -1), names, wxCB_DROPDOWN | wxCB_SORT);
  refresh_ = new wxTextCtrl(this, IDC_SET_EDIT_REFRESH, wxString::Format("%d", s.refresh_time));
  zt_size_ = new wxTextCtrl(this, IDC_SET_EDIT_ZTSIZE, wxString::Format("%d", s.zt_split_size));
  set_grid->Add(new wxStaticText(this, IDC_SET_STATIC_LANGUAGE, text("Set_Static_Language", "Language:")));
  set_grid->Add(language_, 1, wxEXPAND);
  set_grid->Add(new wxStaticText(this, IDC_SET_STATIC_REFRESH, text("Set_Static_RefreshTime", "Refresh time")));
  set_grid->Add(refresh_, 1, wxEXPAND);
  set_grid->Add(new wxStaticText(this, IDC_SET_STATIC_ZTSIZE, text("Set_Static_MinZtSize", "Zt file size")));
  set_grid->Add(zt_size_, 1, wxEXPAND);
  set->Add(set_grid, 1, wxEXPAND | wxALL, 6);
  column->Add(set, 0, wxEXPAND | wxALL, 8);

  auto* nimb =
      new wxStaticBoxSizer(new wxStaticBox(this, IDC_SET_GROUP_2, text("Set_Group_2", "Nimb server")), wxVERTICAL);
  auto* nimb_grid = new wxFlexGridSizer(2, 6, 10);
  address_ = new wxTextCtrl(this, IDC_SET_EDIT_ADDRESS, Wx(s.server_addr), wxDefaultPosition, wxSize(240, -1));
  port_ = new wxTextCtrl(this, IDC_SET_EDIT_PORT, wxString::Format("%u", s.nimb_port));
  wxArrayString protocols;
  protocols.Add("0 IPV4");
  protocols.Add("1 IPV6");
  protocol_ = new wxChoice(this, IDC_SET_COMBO_PROTOCOL, wxDefaultPosition, wxDefaultSize, protocols);
  protocol_->SetSelection(s.url_protocol == 6 ? 1 : 0);
  nimb_grid->Add(new wxStaticText(this, IDC_SET_STATIC_ADDRESS, text("Set_Static_NimbAddress", "Nimb server address")));
  nimb_grid->Add(address_, 1, wxEXPAND);
  nimb_grid->Add(new wxStaticText(this, IDC_SET_STATIC_PORT, text("Set_Static_NimbPort", "Nimb service port")));
  nimb_grid->Add(port_, 1, wxEXPAND);
  nimb_grid->Add(new wxStaticText(this, IDC_SET_STATIC_PROTOCOL, text("Set_Static_NimbProtocol", "Nimb server protocol")));
  nimb_grid->Add(protocol_, 1, wxEXPAND);
  nimb->Add(nimb_grid, 1, wxEXPAND | wxALL, 6);
  column->Add(nimb, 0, wxEXPAND | wxALL, 8);
  column->Add(OkCancelRow(this, LanguageText(language, "Set_Dialog", "Set_Button_ok", "OK"),
                          LanguageText(language, "Set_Dialog", "Set_Button_cancel", "Cancel")),
              0, wxEXPAND | wxALL, 4);
  SetSizerAndFit(column);
  Bind(wxEVT_BUTTON, &CProgSetDlg::OnOk, this, wxID_OK);
}

bool CProgSetDlg::ReadValues(SettingsDialogValues* values) {
  if (!ReadNumberField(refresh_, false, &values->refresh_time) ||
      !ReadNumberField(zt_size_, false, &values->zt_split_size)) {
    AdminMessageDlg(this, "Enter an integer.", false).ShowModal();
    return false;
  }
  if (!ReadNumberField(port_, true, &values->port)) {
    AdminMessageDlg(this, "Enter a positive integer.", false).ShowModal();
    return false;
  }
  values->protocol_index = protocol_->GetSelection() > 0 ? 1 : 0;
  values->language_file = language_->GetValue().utf8_string();
  values->server_addr = address_->GetValue().utf8_string();
  return true;
}

void CProgSetDlg::OnOk(wxCommandEvent&) {
  SettingsDialogValues values;
  if (ReadValues(&values)) EndModal(wxID_OK);
}
