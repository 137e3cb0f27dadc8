#include "TorvaneAdmin/settings_sheet.h"

#include <cstring>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "TorvaneAdmin/admin_dialogs.h"
#include "base/KX_IniRW.h"

namespace {

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

constexpr const char* kSheetSection = "Sheet_All";
// Fields of long texts (addresses, statements) get the width of two.
constexpr int kFieldWidth = 220;
constexpr int kLongFieldWidth = 520;

}  // namespace

CMySheet::CMySheet(wxWindow* parent, const KX_IniRW* language, SettingsSheet sheet)
    : wxDialog(parent, wxID_ANY, Wx(LanguageText(language, kSheetSection, sheet.caption_key, sheet.caption)),
               wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      sheet_(std::move(sheet)) {
  controls_.assign(sheet_.fields.size(), nullptr);
  page_of_.assign(sheet_.fields.size(), 0);
  pages_ = new wxNotebook(this, wxID_ANY);
  for (size_t p = 0; p < sheet_.pages.size(); ++p) {
    const SettingsPage& page = sheet_.pages[p];
    auto* panel = new wxPanel(pages_);
    auto* grid = new wxFlexGridSizer(2, 4, 8);
    grid->AddGrowableCol(1);
    for (int index : page.fields) {
      const SettingField& field = sheet_.fields[static_cast<size_t>(index)];
      const bool check = field.kind == SettingKind::kCheck || field.kind == SettingKind::kCheckInverted;
      grid->Add(new wxStaticText(panel, wxID_ANY,
                                 check ? wxString() : Wx(LanguageText(language, page.language_section,
                                                                      field.label_key, field.label))),
                0, wxALIGN_CENTER_VERTICAL);
      wxWindow* control = MakeControl(panel, language, page.language_section, field,
                                      sheet_.loaded[static_cast<size_t>(index)]);
      grid->Add(control, 1, wxEXPAND);
      controls_[static_cast<size_t>(index)] = control;
      page_of_[static_cast<size_t>(index)] = static_cast<int>(p);
    }
    auto* border = new wxBoxSizer(wxVERTICAL);
    border->Add(grid, 1, wxEXPAND | wxALL, 10);
    panel->SetSizer(border);
    pages_->AddPage(panel, Wx(LanguageText(language, kSheetSection, page.title_key, page.title)), p == 0);
  }
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALL, 4);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(pages_, 1, wxEXPAND | wxALL, 6);
  column->Add(buttons, 0, wxEXPAND | wxALL, 4);
  SetSizerAndFit(column);
  Bind(wxEVT_BUTTON, &CMySheet::OnOk, this, wxID_OK);
}

wxWindow* CMySheet::MakeControl(wxWindow* page, const KX_IniRW* language, const char* section,
                                const SettingField& field, const std::string& value) {
  switch (field.kind) {
    case SettingKind::kChoice: {
      auto* choice = new wxChoice(page, wxID_ANY);
      for (const SettingChoice& item : field.choices) {
        choice->Append(Wx(*item.label_key == '\0' ? item.label : LanguageText(language, section, item.label_key, item.label)));
        if (std::to_string(item.value) == value) choice->SetSelection(static_cast<int>(choice->GetCount()) - 1);
      }
      return choice;
    }
    case SettingKind::kCheck:
    case SettingKind::kCheckInverted: {
      auto* box = new wxCheckBox(page, wxID_ANY, Wx(LanguageText(language, section, field.label_key, field.label)));
      box->SetValue(value == "1");
      return box;
    }
    default: {
      const bool wide = field.kind == SettingKind::kText && field.high > 64;
      const long style = field.kind == SettingKind::kSecret || field.hidden ? wxTE_PASSWORD : 0;
      return new wxTextCtrl(page, wxID_ANY, Wx(value), wxDefaultPosition,
                            wxSize(wide ? kLongFieldWidth : kFieldWidth, -1), style);
    }
  }
}

wxWindow* CMySheet::FieldControl(const std::string& key) const {
  for (size_t i = 0; i < sheet_.fields.size(); ++i) {
    if (key == sheet_.fields[i].key) return controls_[i];
  }
  return nullptr;
}

std::string CMySheet::EntryOf(size_t field) const {
  wxWindow* control = controls_[field];
  if (auto* box = dynamic_cast<wxCheckBox*>(control)) return box->GetValue() ? "1" : "0";
  if (auto* choice = dynamic_cast<wxChoice*>(control)) {
    const int selected = choice->GetSelection();
    // Nothing selected (a stored value no item stands for): unchanged.
    if (selected == wxNOT_FOUND) return sheet_.loaded[field];
    return std::to_string(sheet_.fields[field].choices[static_cast<size_t>(selected)].value);
  }
  return static_cast<wxTextCtrl*>(control)->GetValue().utf8_string();
}

void CMySheet::Tell(const std::string& text) {
  last_message_ = text;
  AdminMessageDlg(this, text, false).ShowModal();
}

void CMySheet::OnOk(wxCommandEvent&) {
  std::vector<std::string> entries;
  for (size_t i = 0; i < sheet_.fields.size(); ++i) entries.push_back(EntryOf(i));
  std::vector<SettingChange> changes;
  int refused = -1;
  std::string why;
  if (!CollectSettingChanges(sheet_, entries, &changes, &refused, &why)) {
    if (refused >= 0) {
      pages_->SetSelection(static_cast<size_t>(page_of_[static_cast<size_t>(refused)]));
      controls_[static_cast<size_t>(refused)]->SetFocus();
    }
    Tell(why);
    return;
  }
  if (!SaveSettingChanges(sheet_, changes, &why)) {
    Tell("The settings were not saved: " + why);
    return;
  }
  last_message_.clear();
  EndModal(wxID_OK);
}
