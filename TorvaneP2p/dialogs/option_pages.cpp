#include "TorvaneP2p/dialogs/option_pages.h"

#include <limits>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "TorvaneP2p/dialogs/option_page_rows.h"
#include "TorvaneP2p/window/client_dialogs.h"

namespace {

using namespace option_text;

constexpr char kCoreSection[] = "TorvaneP2p-PageCore";
constexpr int kNetTypeItems = 20;
constexpr int kNumberWidth = 90;

}  // namespace

void ShowOptionMessage(wxWindow* parent, const std::string& text) {
  wxGenericMessageDialog box(parent, Wide(text), "Torvane", wxOK | wxICON_EXCLAMATION);
  box.ShowModal();
}

// ---- the pages' common parts ----

OptionPage::OptionPage(wxWindow* parent, const KX_IniRW* language, const char* section)
    : wxPanel(parent), language_(language), section_(section) {}

std::string OptionPage::Text(const char* key, const std::string& fallback) const {
  return LanguageText(language_, section_, key, fallback);
}

wxTextCtrl* OptionPage::AddEdit(wxFlexGridSizer* grid, int label_id, const char* key, const char* template_text,
                                int edit_id, const std::string& value, long style) {
  grid->Add(new wxStaticText(this, label_id, Wide(Text(key, template_text))), 0, wxALIGN_CENTER_VERTICAL);
  auto* edit = new wxTextCtrl(this, edit_id, Wide(value), wxDefaultPosition, wxDefaultSize, style);
  grid->Add(edit, 1, wxEXPAND);
  return edit;
}

wxTextCtrl* OptionPage::AddNumber(wxFlexGridSizer* grid, int label_id, const char* key, const char* template_text,
                                  int edit_id, int64_t value) {
  wxTextCtrl* edit = AddEdit(grid, label_id, key, template_text, edit_id, std::to_string(value));
  edit->SetMinSize(wxSize(kNumberWidth, -1));
  return edit;
}

wxCheckBox* OptionPage::AddCheck(wxSizer* sizer, int id, const char* key, const char* template_text, bool value) {
  auto* box = new wxCheckBox(this, id, Wide(Text(key, template_text)));
  box->SetValue(value);
  sizer->Add(box, 0, wxTOP, 3);
  return box;
}

wxSizer* OptionPage::AddGroup(wxSizer* page, int id, const char* key, const char* template_text,
                              wxFlexGridSizer*& grid) {
  auto* group = new wxStaticBoxSizer(new wxStaticBox(this, id, Wide(Text(key, template_text))), wxVERTICAL);
  grid = new wxFlexGridSizer(4, wxSize(8, 4));
  grid->AddGrowableCol(1);
  grid->AddGrowableCol(3);
  group->Add(grid, 0, wxEXPAND | wxALL, 4);
  page->Add(group, 0, wxEXPAND | wxALL, 4);
  return group;
}

void OptionPage::Refuse(wxWindow* control, const std::string& message) {
  refused_ = control;
  ShowOptionMessage(this, message);
  control->SetFocus();
}

bool OptionPage::TakeNumber(wxTextCtrl* edit, int64_t low, int64_t high, const std::string& message, int64_t& out) {
  const std::optional<int64_t> value = ReadEditNumber(Narrow(edit->GetValue()), low, high);
  if (!value) {
    Refuse(edit, message);
    return false;
  }
  out = *value;
  return true;
}

// ---- the core page ----

CPageTorvane::CPageTorvane(wxWindow* parent, const KX_IniRW* language, CorePageValues& values)
    : OptionPage(parent, language, kCoreSection), values_(values) {
  auto* page = new wxBoxSizer(wxVERTICAL);
  wxFlexGridSizer* grid = nullptr;
  CorePageValues& v = values_;
  auto number = [&](int label_id, const char* key, const char* text, int edit_id, int32_t& value) {
    numbers_.push_back({AddNumber(grid, label_id, key, text, edit_id, value), &value});
  };
  AddGroup(page, 1040, "PageCore_Group1", "Basic", grid);
  number(1066, "PageCore_StaticMaxPort", "Max port session", 1042, v.MaxPortChannel);
  number(1068, "PageCore_StaticRevPort", "Reserved prort session", 1044, v.ReservedServerPortChannelNum);
  number(1069, "PageCore_StaticMaxPasv", "Max pasv session", 1045, v.MaxPasvChannel);
  number(1070, "PageCore_StaticMaxextpasv", "Max ext pasv session", 1046, v.MaxExtPasvChannel);
  number(1071, "PageCore_StaticPeers", "Max peers", 1047, v.MaxPeerNum);
  number(1072, "PageCore_StaticBroadNum", "Max broad peers", 1048, v.DirectBroadCastNum);
  number(1073, "PageCore_StaticBroadPerNew", "Broad peer num for new", 1049, v.NewSessionBroadCastNum);
  number(1084, "PageCore_StaticMsgPoolSize", "Thread msg size", 1060, v.MaxMsgPacketNum);
  user_ = AddEdit(grid, 1081, "PageCore_StaticUsername", "User name", 1054, v.MyUsername);
  password_ = AddEdit(grid, 1083, "PageCore_StaticPassword", "Password", 1056, v.MyPassword, wxTE_PASSWORD);
  country_ = AddEdit(grid, 1082, "PageCore_StaticCountry", "Node country", 1055, v.MyCountry);

  wxSizer* net = AddGroup(page, 1041, "PageCore_Group2", "Net", grid);
  number(1067, "PageCore_ConnectTimeout", "Connect timeout", 1043, v.ConnectTimeout);
  number(1074, "PageCore_LoginTimeout", "Login timeout", 1050, v.LoginTimeout);
  number(1075, "PageCore_SendTimeout", "Send timeout", 1051, v.SendTimeout);
  number(1076, "PageCore_RecvTimeout", "Receive timeout", 1052, v.ReceiveTimeout);
  number(1077, "PageCore_NoopTimeout", "Noop timeout", 1053, v.NoopTimeOut);
  auto choice = [&](int label_id, const char* key, const char* text, int id, const wxArrayString& items, int chosen) {
    grid->Add(new wxStaticText(this, label_id, Wide(Text(key, text))), 0, wxALIGN_CENTER_VERTICAL);
    auto* box = new wxChoice(this, id, wxDefaultPosition, wxDefaultSize, items);
    box->SetSelection(chosen);
    grid->Add(box, 1, wxEXPAND);
    return box;
  };
  wxArrayString protocols, accepts, types;
  protocols.Add(Wide(Text("PageCore_ComboProtocol4", "IPV4")));
  protocols.Add(Wide(Text("PageCore_ComboProtocol6", "IPV6")));
  accepts.Add(Wide(Text("PageCore_ComboNetAcceptPublic", "Public")));
  accepts.Add(Wide(Text("PageCore_ComboNetAcceptLocal", "Local")));
  for (int i = 0; i < kNetTypeItems; ++i) types.Add(wxString::Format("%dMbps+", i));
  protocol_ = choice(1078, "PageCore_IpProtocol", "Ip protocol", 1029, protocols, v.ipv6_choice == 1 ? 1 : 0);
  accept_ = choice(1079, "PageCore_NetAcceptType", "Net accept type", 1030, accepts, v.accept_type != 0 ? 1 : 0);
  const bool type_shown = v.net_type_index >= 0 && v.net_type_index < kNetTypeItems;
  net_type_ = choice(1080, "PageCore_NetBandth", "Net type", 1031, types, type_shown ? v.net_type_index : 1);
  private_mode_ = AddCheck(net, 1057, "PageCore_CheckPrivateMode", "Enable private mode", v.Auth_EnablePrivateMode != 0);
  // Nothing stands behind this box: it is shown, never as if it worked.
  AddCheck(net, 1058, "PageCore_CheckCryptTransfer", "Enable crypt transfer", false)->Disable();
  AddCheck(net, 1059, "PageCore_CheckAcceptBroadcast", "Accept broadcast message", false);
  SetSizerAndFit(page);
}

bool CPageTorvane::TakeValues() {
  std::vector<int32_t> taken;
  for (const NumberEdit& n : numbers_) {
    int64_t value = 0;
    if (!TakeNumber(n.edit, kInt32Low, kInt32High, kEnterInteger, value)) return false;
    taken.push_back(static_cast<int32_t>(value));
  }
  for (size_t i = 0; i < numbers_.size(); ++i) *numbers_[i].value = taken[i];
  values_.MyUsername = Narrow(user_->GetValue());
  values_.MyPassword = Narrow(password_->GetValue());
  values_.MyCountry = Narrow(country_->GetValue());
  values_.ipv6_choice = protocol_->GetSelection();
  values_.accept_type = accept_->GetSelection();
  values_.net_type_index = net_type_->GetSelection();
  values_.Auth_EnablePrivateMode = private_mode_->GetValue() ? 1 : 0;
  return true;
}
