#include "TorvaneP2p/dialogs/option_sheet.h"

#include <wx/bookctrl.h>
#include <wx/button.h>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/dialogs/option_pages.h"
#include "TorvaneP2p/window/client_dialogs.h"

namespace {

using option_text::Wide;

constexpr char kSheetSection[] = "TorvaneP2p-Sheet";
constexpr char kSheetCaption[] = "Torvane";
constexpr const char* kTabKeys[kOptionPageCount] = {"PSheet_pagecore", "PSheet_pagetorvane", "PSheet_pageext",
                                                    "PSheet_pagepeer"};

}  // namespace

CMySheet::CMySheet(wxWindow* parent, const KX_IniRW* language, SettingPages& pages, const std::string& program_folder,
                   std::function<bool(int64_t)> open_share_editor)
    : language_(language), values_(pages) {
  Create(parent, wxID_ANY, kSheetCaption);
  CreateButtons(wxOK | wxCANCEL);
  wxBookCtrlBase* book = GetBookCtrl();
  pages_[kPageCore] = new CPageTorvane(book, language, pages.core);
  pages_[kPageClient] = new CPageClient(book, language, pages.client, std::move(open_share_editor));
  pages_[kPageExt] = new CPageExt(book, language, pages.ext, program_folder);
  pages_[kPagePeer] = new CPageServerPeer(book, language, pages.peer);
  for (OptionPage* page : pages_) book->AddPage(page, wxString());
  SetTabTitles();
  book->SetSelection(kPageCore);
  LayoutDialog();
  book->Bind(wxEVT_BOOKCTRL_PAGE_CHANGING, &CMySheet::OnPageChanging, this);
  book->Bind(wxEVT_BOOKCTRL_PAGE_CHANGED, &CMySheet::OnPageChanged, this);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); }, wxID_OK);
}

void CMySheet::SetTabTitles() {
  // A missing title leaves the tab empty, as a page without a caption is.
  wxBookCtrlBase* book = GetBookCtrl();
  for (int i = 0; i < kOptionPageCount; ++i)
    book->SetPageText(static_cast<size_t>(i), Wide(LanguageText(language_, kSheetSection, kTabKeys[i], "")));
}

void CMySheet::OnPageChanging(wxBookCtrlEvent& event) {
  const int leaving = event.GetOldSelection();
  if (leaving >= 0 && leaving < kOptionPageCount && !pages_[static_cast<size_t>(leaving)]->TakeValues()) event.Veto();
}

void CMySheet::OnPageChanged(wxBookCtrlEvent& event) {
  // The peer files are read when their page is first shown.
  if (event.GetSelection() == kPagePeer) static_cast<CPageServerPeer*>(pages_[kPagePeer])->Load();
  event.Skip();
}

void CMySheet::OnOk() {
  for (int i = 0; i < kOptionPageCount; ++i) {
    OptionPage* page = pages_[static_cast<size_t>(i)];
    if (!page->TakeValues()) {
      GetBookCtrl()->ChangeSelection(static_cast<size_t>(i));
      if (page->RefusedControl() != nullptr) page->RefusedControl()->SetFocus();
      return;
    }
  }
  const std::string refusal = CheckSettingPages(values_);
  if (!refusal.empty()) {
    ShowOptionMessage(this, refusal);
    return;
  }
  EndModal(wxID_OK);
}

int RunSettingCommand(wxWindow* parent, TorvaneClientState& state, std::function<bool(int64_t)> open_share_editor) {
  SettingPages pages = PrepareSettingPages(state);
  int answer = wxID_CANCEL;
  {
    CMySheet sheet(parent, &state.language_file, pages, state.program_folder, std::move(open_share_editor));
    answer = sheet.ShowModal();
  }
  if (answer != wxID_OK) return answer;
  const SettingResult result = ApplySettingPages(state, pages);
  if (!result.ok) ShowOptionMessage(parent, result.message);
  return answer;
}
