#include "TorvaneP2p/window/client_dialogs.h"

#include <cstdio>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
// After wx/msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "base/KX_IniRW.h"
#include "base/text_numbers.h"
#include "window_layer/ui_texts.h"

namespace {

constexpr char kDownSection[] = "TorvaneP2p-DownloadOptDlg";
constexpr char kOptSection[] = "TorvaneP2p-SearchOptDlg";
constexpr int kEditWidth = 360;

wxString Wide(const std::string& text) { return wxString::FromUTF8(text); }
std::string Narrow(const wxString& text) { return text.ToStdString(wxConvUTF8); }

// A label and its edit as one row of a two-column grid.
wxTextCtrl* AddEditRow(wxWindow* parent, wxFlexGridSizer* grid, const wxString& label, int id,
                       const wxString& value, int width = kEditWidth) {
  grid->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
  auto* edit = new wxTextCtrl(parent, id, value, wxDefaultPosition, wxSize(width, -1));
  grid->Add(edit, 1, wxEXPAND);
  return edit;
}

wxFlexGridSizer* MakeGrid() {
  auto* grid = new wxFlexGridSizer(2, wxSize(8, 6));
  grid->AddGrowableCol(1);
  return grid;
}

// OK and Cancel with the given texts (the stock texts when empty).
wxSizer* AddButtons(wxDialog* dialog, const std::string& ok, const std::string& cancel) {
  auto* row = new wxStdDialogButtonSizer();
  auto* ok_button = new wxButton(dialog, wxID_OK, ok.empty() ? wxString("OK") : Wide(ok));
  ok_button->SetDefault();
  row->AddButton(ok_button);
  row->AddButton(new wxButton(dialog, wxID_CANCEL, cancel.empty() ? wxString("Cancel") : Wide(cancel)));
  row->Realize();
  return row;
}

// OK takes the dialog's number fields only when each holds an integer;
// otherwise it says so, puts the cursor in the first wrong field and leaves
// the dialog open.
void RequireIntegers(wxDialog* dialog, std::vector<wxTextCtrl*> fields) {
  dialog->Bind(wxEVT_BUTTON, [dialog, fields](wxCommandEvent& event) {
    for (wxTextCtrl* field : fields) {
      int64_t value = 0;
      if (ParseSigned(Narrow(field->GetValue().Strip(wxString::both)), &value)) continue;
      wxGenericMessageDialog(dialog, "Enter an integer.", dialog->GetTitle(), wxOK | wxICON_EXCLAMATION).ShowModal();
      field->SetFocus();
      field->SelectAll();
      return;
    }
    event.Skip();
  }, wxID_OK);
}

void Finish(wxDialog* dialog, wxSizer* body) {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(body, 1, wxEXPAND | wxALL, 10);
  dialog->SetSizerAndFit(outer);
  dialog->CentreOnParent();
}

std::string SizeFormat(const char* format, float value, int64_t size) {
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<double>(value), static_cast<long long>(size));
  return text;
}

}  // namespace

std::string LanguageText(const KX_IniRW* language, const char* section, const char* key, const std::string& fallback) {
  if (language == nullptr) return fallback;
  const std::string text = ReadTextKey(*language, section, TextKeyRule{key, ""});
  return text.empty() ? fallback : text;
}

std::string DownloadSizeText(int64_t size) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (size < kKiB) return std::to_string(size) + "Bytes";
  if (size < kMiB) return SizeFormat("%.2fKB [%lld]", static_cast<float>(size) / kKiB, size);
  if (size < kGiB) return SizeFormat("%.2fMB [%lld]", static_cast<float>(size) / kMiB, size);
  return SizeFormat("%.2fGB [%lld]", static_cast<float>(size) / kGiB, size);
}

int64_t EditNumber(const wxTextCtrl* edit, int64_t fallback) {
  int64_t value = 0;
  return ParseSigned(Narrow(edit->GetValue().Strip(wxString::both)), &value) ? value : fallback;
}

// ---- download options ----

CDownDlg::CDownDlg(wxWindow* parent, const KX_IniRW* language)
    : wxDialog(parent, wxID_ANY, Wide(LanguageText(language, kDownSection, "DownDlg_HeadTxt", "Download option"))),
      language_(language) {}

int CDownDlg::ShowModal() {
  Build();
  const int result = wxDialog::ShowModal();
  if (result == wxID_OK) {
    file_name = Narrow(name_edit_->GetValue());
    link = Narrow(link_edit_->GetValue());
    save_folder = Narrow(folder_edit_->GetValue());
    if (!save_folder.empty() && save_folder.back() != '/') save_folder += '/';
    break_continue = break_box_->GetValue();
    verify = verify_box_->GetValue();
    reserved_option = reserved_box_->GetValue();
  }
  return result;
}

void CDownDlg::Build() {
  auto text = [&](const char* key, const char* fallback) { return Wide(LanguageText(language_, kDownSection, key, fallback)); };
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(new wxStaticText(this, 1032, text("DownDlg_HeadTxt", "Download")), 0, wxBOTTOM, 6);
  wxFlexGridSizer* grid = MakeGrid();
  name_edit_ = AddEditRow(this, grid, text("DownDlg_StaticFilename", "File name"), IDC_DLG_EDIT1, Wide(file_name));
  link_edit_ = AddEditRow(this, grid, text("DownDlg_StaticUrl", "URL"), IDC_DLG_EDIT2, Wide(link));
  grid->Add(new wxStaticText(this, wxID_ANY, text("DownDlg_StaticFileSize", "File size")), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxStaticText(this, 1035, Wide(DownloadSizeText(file_size))));
  folder_edit_ = AddEditRow(this, grid, text("DownDlg_StaticSaveDir", "Save to"), IDC_DLG_EDIT3, Wide(save_folder));
  grid->AddSpacer(0);
  auto* folder_button = new wxButton(this, wxID_ANY, text("DownDlg_ButtonFolder", "Folder"));
  folder_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { BrowseSaveFolder(); });
  grid->Add(folder_button, 0, wxALIGN_LEFT);
  body->Add(grid, 0, wxEXPAND);
  break_box_ = new wxCheckBox(this, IDC_DLG_CHECK1, text("DownDlg_CheckBreadContinue", "Break-continue mode"));
  verify_box_ = new wxCheckBox(this, IDC_DLG_CHECK2, text("DownDlg_CheckVerifyAfterDone", "Verify after download"));
  reserved_box_ = new wxCheckBox(this, IDC_DLG_CHECK3, text("DownDlg_CheckRev", "Rev"));
  break_box_->SetValue(break_continue);
  verify_box_->SetValue(verify);
  reserved_box_->SetValue(reserved_option);
  for (wxCheckBox* box : {break_box_, verify_box_, reserved_box_}) body->Add(box, 0, wxTOP, 4);
  if (!resource_links.empty()) {
    auto* list = new wxListCtrl(this, 1017, wxDefaultPosition, wxSize(620, 140), wxLC_REPORT | wxLC_HRULES | wxLC_VRULES);
    list->AppendColumn(text("DownDlg_ListNum", ""), wxLIST_FORMAT_LEFT, 50);
    list->AppendColumn(text("DownDlg_ListName", ""), wxLIST_FORMAT_LEFT, 120);
    list->AppendColumn(text("DownDlg_ListSize", ""), wxLIST_FORMAT_LEFT, 80);
    list->AppendColumn(text("DownDlg_ListUrl", ""), wxLIST_FORMAT_LEFT, 400);
    for (size_t i = 0; i < resource_links.size(); ++i) {
      const long row = list->InsertItem(static_cast<long>(i), std::to_string(i));
      if (i < resource_names.size()) list->SetItem(row, 1, Wide(resource_names[i]));
      if (i < resource_sizes.size()) list->SetItem(row, 2, std::to_string(resource_sizes[i]) + "Bytes");
      list->SetItem(row, 3, Wide(resource_links[i]));
    }
    body->Add(list, 1, wxEXPAND | wxTOP, 6);
  }
  body->Add(AddButtons(this, LanguageText(language_, kDownSection, "DownDlg_ButtonOK", ""),
                       LanguageText(language_, kDownSection, "DownDlg_ButtonCancel", "")),
            0, wxEXPAND | wxTOP, 8);
  Finish(this, body);
}

void CDownDlg::BrowseSaveFolder() {
  wxDirDialog picker(this, wxString(), folder_edit_->GetValue());
  if (picker.ShowModal() == wxID_OK) folder_edit_->SetValue(picker.GetPath() + "/");
}

// ---- search options ----

COptDlg::COptDlg(wxWindow* parent, const KX_IniRW* language)
    : wxDialog(parent, wxID_ANY, Wide(LanguageText(language, kOptSection, "OptDlg_HeadTxt", "Search option"))),
      language_(language) {}

int COptDlg::ShowModal() {
  auto text = [&](const char* key, const char* fallback) { return Wide(LanguageText(language_, kOptSection, key, fallback)); };
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(new wxStaticText(this, 1031, text("OptDlg_HeadTxt", "Option")), 0, wxBOTTOM, 6);
  wxFlexGridSizer* grid = MakeGrid();
  min_edit_ = AddEditRow(this, grid, text("OptDlg_StaticMinSize", "Min size"), IDC_DLG_EDIT1, std::to_string(min_size), 160);
  max_edit_ = AddEditRow(this, grid, text("OptDlg_StaticMaxSize", "Max size"), IDC_DLG_EDIT2, std::to_string(max_size), 160);
  grid->Add(new wxStaticText(this, 1030, text("OptDlg_StaticSearchType", "Resource type:")), 0, wxALIGN_CENTER_VERTICAL);
  type_list_ = new wxChoice(this, IDC_DLG_TYPE);
  // An item whose key is missing keeps the later ones out: each has its
  // fixed position.
  const char* const kTypeKeys[] = {"OptDlg_ComboStrZT", "OptDlg_ComboStrJfile", "OptDlg_ComboStrAll"};
  const char* const kTypeTexts[] = {"ZT", "Jfile", "All"};
  for (int i = 0; i < 3; ++i) {
    const char* value = language_ ? language_->GetString(kOptSection, kTypeKeys[i]) : kTypeTexts[i];
    if (value == nullptr) break;
    type_list_->Append(text(kTypeKeys[i], kTypeTexts[i]));
  }
  if (resource_type >= 0 && static_cast<unsigned>(resource_type) < type_list_->GetCount())
    type_list_->SetSelection(resource_type);
  grid->Add(type_list_, 1, wxEXPAND);
  start_edit_ = AddEditRow(this, grid, text("OptDlg_StaticStartNodeNum", "Node start num"), IDC_DLG_EDIT3,
                           std::to_string(start_node), 160);
  nodes_edit_ = AddEditRow(this, grid, text("OptDlg_StaticMaxSearchNodeNum", "Max search node"), IDC_DLG_EDIT4,
                           std::to_string(max_nodes), 160);
  body->Add(grid, 0, wxEXPAND);
  body->Add(AddButtons(this, LanguageText(language_, kOptSection, "OptDlg_ButtonOk", ""),
                       LanguageText(language_, kOptSection, "OptDlg_ButtonCancel", "")),
            0, wxEXPAND | wxTOP, 8);
  Finish(this, body);
  RequireIntegers(this, {min_edit_, max_edit_, start_edit_, nodes_edit_});
  const int result = wxDialog::ShowModal();
  if (result != wxID_CANCEL) {
    min_size = EditNumber(min_edit_, min_size);
    max_size = EditNumber(max_edit_, max_size);
    if (type_list_->GetSelection() != wxNOT_FOUND) resource_type = type_list_->GetSelection();
    start_node = static_cast<int32_t>(EditNumber(start_edit_, start_node));
    max_nodes = static_cast<int32_t>(EditNumber(nodes_edit_, max_nodes));
  }
  return result;
}

// ---- key search ----

CKeySearchDlg::CKeySearchDlg(wxWindow* parent) : wxDialog(parent, wxID_ANY, "Key search") {}

int CKeySearchDlg::ShowModal() {
  auto* body = new wxBoxSizer(wxVERTICAL);
  wxFlexGridSizer* grid = MakeGrid();
  key_edit_ = AddEditRow(this, grid, "Key words:", IDC_DLG_EDIT1, Wide(key_words));
  size_edit_ = AddEditRow(this, grid, "File size", IDC_DLG_EDIT2, std::to_string(file_size), 160);
  sends_edit_ = AddEditRow(this, grid, "Max send", IDC_DLG_EDIT3, std::to_string(max_sends), 160);
  body->Add(grid, 0, wxEXPAND);
  body->Add(AddButtons(this, "", ""), 0, wxEXPAND | wxTOP, 8);
  Finish(this, body);
  RequireIntegers(this, {size_edit_, sends_edit_});
  const int result = wxDialog::ShowModal();
  if (result == wxID_OK) {
    key_words = Narrow(key_edit_->GetValue());
    file_size = EditNumber(size_edit_, 0);
    max_sends = static_cast<int32_t>(EditNumber(sends_edit_, 0));
  }
  return result;
}

// ---- input ----

CInputDlg::CInputDlg(wxWindow* parent) : wxDialog(parent, wxID_ANY, "Input") {}

int CInputDlg::ShowModal() {
  if (!head_text.empty()) SetTitle(Wide(head_text));
  constexpr int kMaxChars = 3000;
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(new wxStaticText(this, 1021, Wide(head_text)), 0, wxBOTTOM, 6);
  wxFlexGridSizer* grid = MakeGrid();
  wxTextCtrl* edit1 = AddEditRow(this, grid, Wide(first_label), IDC_DLG_EDIT1, Wide(first_edit));
  edit1->SetMaxLength(kMaxChars);
  wxTextCtrl* edit2 = nullptr;
  if (show_second_edit) {
    edit2 = AddEditRow(this, grid, Wide(second_label), IDC_DLG_EDIT3, Wide(second_edit));
    edit2->SetMaxLength(kMaxChars);
  }
  body->Add(grid, 0, wxEXPAND);
  wxCheckBox* box1 = nullptr;
  wxCheckBox* box2 = nullptr;
  if (show_check1) {
    box1 = new wxCheckBox(this, 1026, Wide(check1_text));
    box1->SetValue(check1);
    body->Add(box1, 0, wxTOP, 4);
  }
  if (show_check2) {
    box2 = new wxCheckBox(this, 1027, Wide(check2_text));
    box2->SetValue(check2);
    body->Add(box2, 0, wxTOP, 4);
  }
  body->Add(AddButtons(this, ok_text, cancel_text), 0, wxEXPAND | wxTOP, 8);
  Finish(this, body);
  edit1->SetFocus();
  const int result = wxDialog::ShowModal();
  if (result == wxID_OK) {
    first_edit = Narrow(edit1->GetValue());
    if (edit2) second_edit = Narrow(edit2->GetValue());
    if (box1) check1 = box1->GetValue();
    if (box2) check2 = box2->GetValue();
  }
  return result;
}
