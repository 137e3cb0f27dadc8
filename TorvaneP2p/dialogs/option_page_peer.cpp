#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "TorvaneP2p/dialogs/option_page_rows.h"
#include "TorvaneP2p/dialogs/option_pages.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "window_layer/window_ids.h"

namespace {

using option_text::Wide;

constexpr char kPeerSection[] = "TorvaneP2p-PagePeer";
constexpr char kInputSection[] = "TorvaneP2p-ComInputDlg";
constexpr char kMissingColumn[] = "?----";

// Popup commands of the two lists.
constexpr int ID_BROAD_ADD = 32823;
constexpr int ID_BROAD_DELETE = 32824;
constexpr int ID_BROAD_CLEAR = 32825;
constexpr int ID_STATIC_ADD = 32826;
constexpr int ID_STATIC_DELETE = 32827;
constexpr int ID_STATIC_CLEAR = 32828;

constexpr int kColumnWidths[4] = {48, 180, 80, 80};
constexpr int kListHeight = 150;

void FillRows(wxListCtrl* list, const std::vector<std::vector<std::string>>& rows) {
  list->Freeze();
  list->DeleteAllItems();
  for (size_t i = 0; i < rows.size(); ++i) {
    const long row = list->InsertItem(static_cast<long>(i), Wide(rows[i][0]));
    for (size_t c = 1; c < rows[i].size(); ++c) list->SetItem(row, static_cast<int>(c), Wide(rows[i][c]));
  }
  list->Thaw();
}

}  // namespace

CPageServerPeer::CPageServerPeer(wxWindow* parent, const KX_IniRW* language, PeerPageValues& values)
    : OptionPage(parent, language, kPeerSection), values_(values) {
  auto* page = new wxBoxSizer(wxVERTICAL);
  const long style = wxLC_REPORT | wxLC_HRULES | wxLC_VRULES;
  page->Add(new wxStaticText(this, 1068, Wide(Text("PagePeer_StaticPeer", "Sever peer"))), 0, wxALL, 4);
  peers_ = new wxListCtrl(this, 1017, wxDefaultPosition, wxSize(-1, kListHeight), style);
  page->Add(peers_, 1, wxEXPAND | wxLEFT | wxRIGHT, 4);
  auto* add_peer = new wxButton(this, 1062, Wide(Text("PagePeer_ButtonPeer", "New")));
  page->Add(add_peer, 0, wxALL, 4);
  page->Add(new wxStaticText(this, 1069, Wide(Text("PagePeer_StaticBroadcast", "Broad peer"))), 0, wxALL, 4);
  ranges_ = new wxListCtrl(this, 1018, wxDefaultPosition, wxSize(-1, kListHeight), style);
  page->Add(ranges_, 1, wxEXPAND | wxLEFT | wxRIGHT, 4);
  auto* add_range = new wxButton(this, 1063, Wide(Text("PagePeer_ButtonBroadcast", "New")));
  page->Add(add_range, 0, wxALL, 4);
  const char* const peer_keys[3] = {"PagePeer_List1_Peer", "PagePeer_List1_Port", "PagePeer_List1_Protocol"};
  const char* const range_keys[3] = {"PagePeer_List2_Address", "PagePeer_List2_Range", "PagePeer_List2_Protocol"};
  peers_->EnableCheckBoxes(true);
  ranges_->EnableCheckBoxes(true);
  ApplyColumns(peers_, peer_keys);
  ApplyColumns(ranges_, range_keys);
  SetSizerAndFit(page);

  add_peer->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAddStaticPeer(); });
  add_range->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAddBroadRange(); });
  peers_->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent&) { PopupMenu(MakeStaticPeerMenu().get()); });
  ranges_->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent&) { PopupMenu(MakeBroadRangeMenu().get()); });
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { OnAddStaticPeer(); }, WxCommandId(ID_STATIC_ADD));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    if (DeleteStaticPeers(values_, SelectedRows(peers_))) FillStaticPeerList();
  }, WxCommandId(ID_STATIC_DELETE));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    ClearStaticPeers(values_);
    FillStaticPeerList();
  }, WxCommandId(ID_STATIC_CLEAR));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { OnAddBroadRange(); }, WxCommandId(ID_BROAD_ADD));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    if (DeleteBroadRanges(values_, SelectedRows(ranges_))) FillBroadRangeList();
  }, WxCommandId(ID_BROAD_DELETE));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    ClearBroadRanges(values_);
    FillBroadRangeList();
  }, WxCommandId(ID_BROAD_CLEAR));
}

void CPageServerPeer::ApplyColumns(wxListCtrl* list, const char* const keys[3]) {
  list->AppendColumn("No.", wxLIST_FORMAT_LEFT, kColumnWidths[0]);
  for (int c = 0; c < 3; ++c) list->AppendColumn(Wide(Text(keys[c], kMissingColumn)), wxLIST_FORMAT_LEFT, kColumnWidths[c + 1]);
}

void CPageServerPeer::Load() {
  if (loaded_) return;
  loaded_ = true;
  LoadPeerPage(values_);
  FillBroadRangeList();
  FillStaticPeerList();
}

void CPageServerPeer::FillStaticPeerList() {
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < values_.static_peers.size(); ++i) rows.push_back(StaticPeerRow(i, values_.static_peers[i]));
  FillRows(peers_, rows);
}

void CPageServerPeer::FillBroadRangeList() {
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < values_.broad_ranges.size(); ++i) rows.push_back(BroadRangeRow(i, values_.broad_ranges[i]));
  FillRows(ranges_, rows);
}

std::unique_ptr<wxMenu> CPageServerPeer::MakeStaticPeerMenu() const {
  auto menu = std::make_unique<wxMenu>();
  menu->Append(WxCommandId(ID_STATIC_ADD), Wide(Text("PagePeer_PopMenu_staticpeeradd", "Add static peer")));
  menu->Append(WxCommandId(ID_STATIC_DELETE), Wide(Text("PagePeer_PopMenu_staticpeerdelete", "Delete static peer")));
  menu->Append(WxCommandId(ID_STATIC_CLEAR), Wide(Text("PagePeer_PopMenu_staticpeerclear", "Clear static peer")));
  return menu;
}

std::unique_ptr<wxMenu> CPageServerPeer::MakeBroadRangeMenu() const {
  auto menu = std::make_unique<wxMenu>();
  menu->Append(WxCommandId(ID_BROAD_ADD), Wide(Text("PagePeer_PopMenu_broadadd", "Add peer")));
  menu->Append(WxCommandId(ID_BROAD_DELETE), Wide(Text("PagePeer_PopMenu_broaddelete", "Delete peer")));
  menu->Append(WxCommandId(ID_BROAD_CLEAR), Wide(Text("PagePeer_PopMenu_broadclear", "Clear all")));
  return menu;
}

std::vector<int> CPageServerPeer::SelectedRows(const wxListCtrl* list) {
  std::vector<int> rows;
  for (long i = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    rows.push_back(static_cast<int>(i));
  return rows;
}

bool CPageServerPeer::AskForEntry(const char* body1_key, const char* body1, const char* body2_key, const char* body2,
                                  const std::string& second_edit, std::string& first, std::string& second, bool& ipv6,
                                  bool& private_net) {
  CInputDlg dialog(this);
  dialog.head_text = LanguageText(language_, kInputSection, "IpnutDlg_HeadTxt", "Input");
  dialog.first_label = LanguageText(language_, kInputSection, body1_key, body1);
  dialog.second_label = LanguageText(language_, kInputSection, body2_key, body2);
  dialog.second_edit = second_edit;
  dialog.show_second_edit = true;
  dialog.check1_text = "IPV6";
  dialog.show_check1 = true;
  dialog.check2_text = LanguageText(language_, kInputSection, "InputDlg_Check2Private", "Private network");
  dialog.show_check2 = true;
  dialog.ok_text = LanguageText(language_, kInputSection, "InputDlg_ButtonOK", "OK");
  dialog.cancel_text = LanguageText(language_, kInputSection, "InputDlg_ButtonCancel", "Cancel");
  if (dialog.ShowModal() != wxID_OK) return false;
  first = dialog.first_edit;
  second = dialog.second_edit;
  ipv6 = dialog.check1;
  private_net = dialog.check2;
  return true;
}

void CPageServerPeer::OnAddStaticPeer() {
  std::string host, port;
  bool ipv6 = false, private_net = false;
  if (!AskForEntry("InputDlg_AddPeerBody1Str", "Peer address", "InputDlg_AddPeerBody2Str", "Port", "", host, port, ipv6,
                   private_net))
    return;
  if (AddStaticPeerFromInput(values_, host, port, ipv6, private_net)) FillStaticPeerList();
}

void CPageServerPeer::OnAddBroadRange() {
  std::string host, size;
  bool ipv6 = false, private_net = false;
  if (!AskForEntry("InputDlg_AddBroadCastBody1Str", "Broadcast address", "InputDlg_AddBroadCastBody2Str", "Range size",
                   "255", host, size, ipv6, private_net))
    return;
  if (AddBroadRangeFromInput(values_, host, size, ipv6, private_net)) FillBroadRangeList();
}
