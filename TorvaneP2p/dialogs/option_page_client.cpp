#include <limits>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "TorvaneP2p/dialogs/option_page_rows.h"
#include "TorvaneP2p/dialogs/option_pages.h"
#include "TorvaneP2p/window/client_dialogs.h"

namespace {

using namespace option_text;

constexpr char kClientSection[] = "TorvaneP2p-PageClinet";
constexpr char kDownSection[] = "TorvaneP2p-DownloadOptDlg";
constexpr int64_t kInt64Low = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64High = std::numeric_limits<int64_t>::max();
constexpr int kUrlWidth = 260;

}  // namespace

CPageClient::CPageClient(wxWindow* parent, const KX_IniRW* language, ClientPageValues& values,
                         std::function<bool(int64_t)> open_share_editor)
    : OptionPage(parent, language, kClientSection), values_(values), open_share_editor_(std::move(open_share_editor)) {
  auto* page = new wxBoxSizer(wxVERTICAL);
  wxFlexGridSizer* grid = nullptr;
  ClientPageValues& v = values_;
  auto int32 = [&](int label_id, const char* key, const char* text, int id, int32_t& value) {
    numbers_.push_back({AddNumber(grid, label_id, key, text, id, value), kInt32Low, kInt32High,
                        [&value](int64_t n) { value = static_cast<int32_t>(n); }});
  };
  auto int64 = [&](int label_id, const char* key, const char* text, int id, int64_t& value) {
    numbers_.push_back({AddNumber(grid, label_id, key, text, id, value), kInt64Low, kInt64High,
                        [&value](int64_t n) { value = n; }});
  };
  auto uint32 = [&](int label_id, const char* key, const char* text, int id, uint32_t& value) {
    numbers_.push_back({AddNumber(grid, label_id, key, text, id, value), 0, kUint32High,
                        [&value](int64_t n) { value = static_cast<uint32_t>(n); }});
  };
  wxSizer* local = AddGroup(page, 1038, "PageClient_Group1", "Local", grid);
  int32(1050, "PageClient_Staticmaxdown", "Max download task", 1023, v.Max_DownloadSession);
  int32(1051, "PageClient_Staticmaxup", "Max upload task", 1025, v.Max_UploadSession);
  int32(1052, "PageClient_Staticztpasv", "ZT pasv channel", 1026, v.Zt_PasvChannelNum);
  int32(1053, "PageClient_Staticztextpasv", "ZT ext pasv channel", 1027, v.Zt_ExtPasvChannelNum);
  int32(1054, "PageClient_Staticztport", "ZT port channel", 1028, v.Zt_PortChannelNum);
  int32(1055, "PageClient_Staticztextmemory", "ZT ext memory size", 1029, v.Zt_CacheMemoryMb);
  int64(1056, "PageClient_Staticztspilitsize", "ZT spilit size", 1030, v.Sys_DefaultZtFileSize);
  int32(1066, "PageClient_Staticmaxreturn", "Max return items", 1032, v.Search_MaxReturn);
  int64(1067, "PageClient_StaticTaskRetryTime", "Retry time gap", 1033, v.Task_RetryTimeGap);
  int32(1068, "PageClient_StaticNatTimeGap", "NAT keep time", 1034, v.Nat_Timegap);
  uint32(1069, "PageClient_StaticConcurrentNum", "Concurrent packet for zt", 1035, v.ZT_ConcurrentPacketNum);
  uint32(1071, "PageClient_StaticBasicPortNum", "Basic port num:", 1037, v.Zt_BasicPortNum);
  site_url_ = AddEdit(grid, 1070, "PageClient_StaticMainUrl", "Default url", 1036, v.Sys_DefaultOpenSiteUrl);
  site_url_->SetMinSize(wxSize(kUrlWidth, -1));
  auto check = [&](int id, const char* key, const char* text, int32_t& value) {
    checks_.emplace_back(AddCheck(local, id, key, text, value != 0), &value);
  };
  check(1057, "PageClient_CheckAutoConnect", "Auto start connect", v.Sys_AutoConnect);
  check(1058, "PageClient_CheckNodeSound", "Enable node sound", v.Sys_NodeSound);
  check(1059, "PageClient_CheckTaskSound", "Enable task sound", v.Sys_FinishSound);
  check(1060, "PageClient_CheckAutoVerify", "Auto verify after download", v.Sys_VerifyAfterDownload);
  check(1061, "PageClient_CheckBreakContinue", "Enable break continue as default", v.Sys_EnbaleBreakContinue);

  auto* share = new wxStaticBoxSizer(new wxStaticBox(this, 1039, Wide(Text("PageClient_Group2", "Share"))), wxVERTICAL);
  auto* folder_row = new wxBoxSizer(wxHORIZONTAL);
  folder_row->Add(new wxStaticText(this, 1064, Wide(Text("PageClient_DefaultSaveFolder", "Default save folder"))), 0,
                  wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  save_folder_ = new wxTextCtrl(this, 1031, Wide(v.Sys_DefaultSaveTo), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  folder_row->Add(save_folder_, 1, wxEXPAND | wxRIGHT, 8);
  auto* folder_button = new wxButton(this, 1065, Wide(Text("PageClient_ButtonFolder", "Folder")));
  folder_row->Add(folder_button, 0);
  share->Add(folder_row, 0, wxEXPAND | wxALL, 4);
  auto* share_row = new wxBoxSizer(wxHORIZONTAL);
  share_row->Add(new wxStaticText(this, 1063, Wide(Text("PageClient_StaticMyShare", "Change my share"))), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  auto* share_button = new wxButton(this, 1062, Wide(Text("PageClient_ButtonShare", "My share")));
  share_button->Enable(static_cast<bool>(open_share_editor_));
  share_row->Add(share_button, 0);
  share->Add(share_row, 0, wxALL, 4);
  page->Add(share, 0, wxEXPAND | wxALL, 4);
  folder_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnFolder(); });
  share_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnMyShare(); });
  SetSizerAndFit(page);
}

bool CPageClient::TakeValues() {
  std::vector<int64_t> taken;
  for (const NumberEdit& n : numbers_) {
    int64_t value = 0;
    if (!TakeNumber(n.edit, n.low, n.high, n.low < 0 ? kEnterInteger : kEnterPositive, value)) return false;
    taken.push_back(value);
  }
  for (size_t i = 0; i < numbers_.size(); ++i) numbers_[i].store(taken[i]);
  for (const auto& [box, value] : checks_) *value = box->GetValue() ? 1 : 0;
  values_.Sys_DefaultSaveTo = Narrow(save_folder_->GetValue());
  values_.Sys_DefaultOpenSiteUrl = Narrow(site_url_->GetValue());
  return true;
}

void CPageClient::OnFolder() {
  const std::string title = LanguageText(language_, kDownSection, "DownDlg_StaticSaveDir", "Select folder");
  wxDirDialog picker(this, Wide(title), save_folder_->GetValue(), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  if (picker.ShowModal() != wxID_OK) return;
  const std::string folder = Narrow(picker.GetPath());
  if (!folder.empty()) save_folder_->ChangeValue(Wide(SaveFolderText(folder)));
}

void CPageClient::OnMyShare() {
  // The editor gets the split size of the page's last taking, not the text
  // being typed.
  if (open_share_editor_ && open_share_editor_(values_.Sys_DefaultZtFileSize)) values_.share_list_changed = true;
}
