#include <limits>

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "TorvaneP2p/data/client_settings.h"
#include "TorvaneP2p/dialogs/option_page_rows.h"
#include "TorvaneP2p/dialogs/option_pages.h"

namespace {

using namespace option_text;

constexpr char kExtSection[] = "TorvaneP2p-PageExt";
constexpr char kPortRange[] = "Enter an integer between 0 and 65535.";
constexpr int64_t kMaxListenPort = 65535;
// Hobby codes 0..254 are names; 255 is no hobby and selects no item.
constexpr int kHobbyItems = 255;
constexpr int kTextWidth = 260;

}  // namespace

CPageExt::CPageExt(wxWindow* parent, const KX_IniRW* language, ExtPageValues& values,
                   const std::string& program_folder)
    : OptionPage(parent, language, kExtSection), values_(values) {
  auto* page = new wxBoxSizer(wxVERTICAL);
  wxFlexGridSizer* grid = nullptr;
  ExtPageValues& v = values_;
  AddGroup(page, 1048, "PageExt_Group1", "Local", grid);
  listen_port_ = AddNumber(grid, 1060, "PageExt_TorvanePort", "Torvane listen port", 1061, v.TorvaneDefaultPortNum);
  jfile_channels_ = AddNumber(grid, 1044, "PageExt_JfileChannel", "Max jfile channel", 1046, v.MaxSubDataChannel);
  jfile_uploads_ = AddNumber(grid, 1050, "PageExt_Jfileupload", "Max jfile upload", 1051, v.MaxUploadChannel);
  language_name_ = AddEdit(grid, 1045, "PageExt_StaticLanguage", "Language", 1047, v.Sys_LanguageStr);
  location_ = AddEdit(grid, 1052, "PageExt_StaticLocation", "Location", 1053, v.MyCountry);
  url_ = AddEdit(grid, 1057, "PageExt_StaticUrl", "Default url", 1058, v.Sys_DefaultUrl);
  url_->SetMinSize(wxSize(kTextWidth, -1));
  grid->Add(new wxStaticText(this, 1059, Wide(Text("PageExt_StaticMyLanguageFile", "Language file"))), 0,
            wxALIGN_CENTER_VERTICAL);
  wxArrayString files;
  for (const std::string& name : ListLanguageFiles(program_folder)) files.Add(Wide(name));
  language_file_ = new wxComboBox(this, 1032, Wide(v.Sys_DefaultLanguageFile), wxDefaultPosition, wxDefaultSize, files,
                                  wxCB_DROPDOWN | wxCB_SORT);
  grid->Add(language_file_, 1, wxEXPAND);

  AddGroup(page, 1049, "PageExt_Group2", "Special", grid);
  wxArrayString hobby_names;
  for (int i = 0; i < kHobbyItems; ++i) hobby_names.Add(Wide(v.hobbies[static_cast<size_t>(i)]));
  const int label_ids[3] = {1054, 1055, 1056};
  const char* const label_keys[3] = {"PageExt_StaticHobby1", "PageExt_StaticHobby2", "PageExt_StaticHobby3"};
  for (int k = 0; k < 3; ++k) {
    grid->Add(new wxStaticText(this, label_ids[k], Wide(Text(label_keys[k], "Hobby"))), 0, wxALIGN_CENTER_VERTICAL);
    hobbies_[k] = new wxChoice(this, 1029 + k, wxDefaultPosition, wxDefaultSize, hobby_names);
    const int code = v.hobby_index[k];
    hobbies_[k]->SetSelection(code >= 0 && code < kHobbyItems ? code : wxNOT_FOUND);
    grid->Add(hobbies_[k], 1, wxEXPAND);
  }
  grid->AddSpacer(0);
  grid->AddSpacer(0);
  auth_address_ = AddEdit(grid, 1063, "PageExt_StaticAuthServer", "Auth server address", 1064, v.Auth_ServiceAddr);
  auth_port_ = AddNumber(grid, 1065, "PageExt_StaticAuthPort", "Auth server port", 1066, v.Auth_ServicePort);
  auth_user_ = AddEdit(grid, 1067, "PageExt_StaticAuthUsername", "Auth username", 1068, v.Auth_Username);
  auth_password_ =
      AddEdit(grid, 1069, "PageExt_StaticAuthPassword", "Auth password", 1070, v.Auth_Password, wxTE_PASSWORD);
  // The reader of the settings file takes accounts of this many bytes; the
  // edits hold no more characters, and TakeValues counts the bytes.
  auth_user_->SetMaxLength(kMaxAuthAccountBytes);
  auth_password_->SetMaxLength(kMaxAuthAccountBytes);
  SetSizerAndFit(page);
}

bool CPageExt::TakeValues() {
  int64_t port = 0, channels = 0, uploads = 0, auth_port = 0;
  if (!TakeNumber(listen_port_, 0, kUint32High, kEnterPositive, port)) return false;
  if (port > kMaxListenPort) {
    Refuse(listen_port_, kPortRange);
    return false;
  }
  if (!TakeNumber(jfile_channels_, kInt32Low, kInt32High, kEnterInteger, channels)) return false;
  if (!TakeNumber(jfile_uploads_, kInt32Low, kInt32High, kEnterInteger, uploads)) return false;
  if (!TakeNumber(auth_port_, 0, kUint32High, kEnterPositive, auth_port)) return false;
  const std::string user = Narrow(auth_user_->GetValue());
  const std::string password = Narrow(auth_password_->GetValue());
  const std::string too_long = "Enter no more than " + std::to_string(kMaxAuthAccountBytes) + " bytes.";
  if (user.size() > kMaxAuthAccountBytes) {
    Refuse(auth_user_, too_long);
    return false;
  }
  if (password.size() > kMaxAuthAccountBytes) {
    Refuse(auth_password_, too_long);
    return false;
  }
  values_.TorvaneDefaultPortNum = static_cast<uint32_t>(port);
  values_.MaxSubDataChannel = static_cast<int32_t>(channels);
  values_.MaxUploadChannel = static_cast<int32_t>(uploads);
  values_.Auth_ServicePort = static_cast<uint32_t>(auth_port);
  for (int k = 0; k < 3; ++k) values_.hobby_index[k] = hobbies_[k]->GetSelection();
  values_.Sys_LanguageStr = Narrow(language_name_->GetValue());
  values_.MyCountry = Narrow(location_->GetValue());
  values_.Sys_DefaultUrl = Narrow(url_->GetValue());
  values_.Sys_DefaultLanguageFile = Narrow(language_file_->GetValue());
  values_.Auth_ServiceAddr = Narrow(auth_address_->GetValue());
  values_.Auth_Username = user;
  values_.Auth_Password = password;
  return true;
}
