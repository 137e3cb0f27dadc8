#include "TorvaneP2p/dialogs/share_report_dlg.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valnum.h>

#include "TorvaneP2p/window/client_dialogs.h"
#include "platform/clock.h"

namespace {

constexpr char kAutoSection[] = "TorvaneP2p-AutoDlg";

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

}  // namespace

// ---- auto share ----

CAutoShareDlg::CAutoShareDlg(wxWindow* parent, const KX_IniRW* language)
    : wxDialog(parent, IDD_AUTO_SHARE, "Auto share", wxDefaultPosition, wxSize(640, 340)), language_(language) {}

int CAutoShareDlg::ShowModal() {
  auto text = [this](const char* key, const char* fallback) {
    return FromUtf8(language_ != nullptr ? LanguageText(language_, kAutoSection, key, fallback) : fallback);
  };
  SetTitle(text("AutoDlg_Title", "Auto share"));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, IDC_AUTO_HEADING, text("AutoDlg_Title", "Static")), 0, wxALL, 6);
  auto* grid = new wxFlexGridSizer(2, wxSize(8, 6));
  grid->AddGrowableCol(1);
  const auto row = [&](int label_id, const char* key, const char* fallback, int value_id, const std::string& value) {
    grid->Add(new wxStaticText(this, label_id, text(key, fallback)));
    grid->Add(new wxStaticText(this, value_id, FromUtf8(value), wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_MIDDLE),
              1, wxEXPAND);
  };
  row(1033, "AutoDlg_StaticFile", "File", IDC_AUTO_FILE, file);
  row(1034, "AutoDlg_StaticUrl", "Url", IDC_AUTO_LINK, link);
  row(1090, "AutoDlg_StaticStatus", "Status", IDC_AUTO_STATUS, status);
  column->Add(grid, 0, wxEXPAND | wxALL, 6);
  column->Add(new wxStaticText(this, 1089, text("AutoDlg_StaticHelp", "")), 0, wxEXPAND | wxALL, 6);
  auto* time_row = new wxBoxSizer(wxHORIZONTAL);
  time_row->Add(new wxStaticText(this, 1094, text("AutoDlg_StaticShareTime", "Share time [seconds]")), 0,
                wxALIGN_CENTER_VERTICAL | wxALL, 4);
  // Only a whole number of seconds is taken; the dialog stays open for
  // anything else.
  wxIntegerValidator<long long> whole;
  time_edit_ = new wxTextCtrl(this, IDC_AUTO_SHARE_TIME, wxString::Format("%lld", static_cast<long long>(share_time)),
                              wxDefaultPosition, wxSize(160, -1), 0, whole);
  time_row->Add(time_edit_, 0, wxALL, 4);
  column->Add(time_row, 0);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, text("AutoDlg_ButtonOK", "OK"));
  auto* remove = new wxButton(this, IDC_AUTO_DELETE, text("AutoDlg_ButtonDelete", "Delete"));
  buttons->Add(ok, 0, wxALL, 4);
  buttons->Add(remove, 0, wxALL, 4);
  buttons->Add(new wxButton(this, wxID_CANCEL, text("AutoDlg_ButtonCancel", "Cancel")), 0, wxALL, 4);
  column->Add(buttons, 0, wxALIGN_RIGHT);
  ok->Show(mode != 0);
  remove->Show(mode == 0);
  SetSizer(column);
  Bind(wxEVT_BUTTON, &CAutoShareDlg::OnAccept, this, wxID_OK);
  Bind(wxEVT_BUTTON, &CAutoShareDlg::OnAccept, this, IDC_AUTO_DELETE);
  return wxDialog::ShowModal();
}

void CAutoShareDlg::OnAccept(wxCommandEvent&) {
  long long value = 0;
  if (!time_edit_->GetValue().Strip(wxString::both).ToLongLong(&value)) {
    wxBell();
    return;
  }
  share_time = value;
  EndModal(wxID_OK);
}

// ---- share report ----

CResReportDlg::CResReportDlg(wxWindow* parent, const KX_IniRW* language, std::vector<KX_UResourceClass> shares,
                             uint8_t choose_mode)
    : wxDialog(parent, IDD_SHARE_REPORT, "My share", wxDefaultPosition, wxSize(900, 420),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      language_(language),
      shares_(std::move(shares)) {
  SetTitle(FromUtf8(LanguageText(language, kShareDialogSection, "Static_Maintext", "My share")));
  auto* column = new wxBoxSizer(wxVERTICAL);
  list_ = MakeShareListCtrl(this, IDC_REPORT_LIST, language, icons_);
  column->Add(list_, 1, wxEXPAND | wxALL, 4);
  summary_ = new wxTextCtrl(this, IDC_REPORT_SUMMARY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  link_ = new wxTextCtrl(this, IDC_REPORT_LINK, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  column->Add(summary_, 0, wxEXPAND | wxALL, 4);
  column->Add(link_, 0, wxEXPAND | wxALL, 4);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto_button_ = new wxButton(this, IDC_REPORT_AUTO,
                              FromUtf8(LanguageText(language, kShareDialogSection, "Button_Auto", "Auto share")));
  buttons->Add(auto_button_, 0, wxALL, 4);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALL, 4);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
  column->Add(buttons, 0, wxEXPAND);
  auto_button_->Show(choose_mode != 0);
  SetSizer(column);
  FillShareListCtrl(*list_, shares_, icons_);
  list_->Bind(wxEVT_LIST_ITEM_SELECTED, &CResReportDlg::OnClick, this);
  list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &CResReportDlg::OnDoubleClick, this);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAutoShare(); }, IDC_REPORT_AUTO);
}

void CResReportDlg::OnClick(wxListEvent& event) {
  const long row = event.GetIndex();
  if (row < 0 || static_cast<size_t>(row) >= shares_.size()) return;
  ShowClickedShare(shares_[static_cast<size_t>(row)], " \t\t\t\t  ", *summary_, *link_, false);
}

void CResReportDlg::OnDoubleClick(wxListEvent& event) {
  const long row = event.GetIndex();
  if (row < 0 || static_cast<size_t>(row) >= shares_.size()) return;
  ShowClickedShare(shares_[static_cast<size_t>(row)], " \t\t\t\t ", *summary_, *link_, true);
}

void CResReportDlg::OnAutoShare() {
  const std::vector<int> rows = SelectedShareRows(*list_);
  if (rows.size() != 1 || static_cast<size_t>(rows[0]) >= shares_.size()) return;
  chosen_record = shares_[static_cast<size_t>(rows[0])];
  if (chosen_record.type != kShareTypeZt || chosen_record.size < 1) return;
  CAutoShareDlg dialog(this, language_);
  dialog.mode = 1;
  dialog.file = chosen_record.folder + chosen_record.name;
  dialog.link = chosen_record.link;
  dialog.status = AutoShareStatusLine(chosen_record.size, 0, GetTimeOfDay());
  dialog.share_time = 0;
  if (dialog.ShowModal() != wxID_OK) return;
  share_time = dialog.share_time;
  chosen = 1;
  EndModal(wxID_OK);
}
