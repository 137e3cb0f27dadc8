// The option sheet and the setting command that shows it: four pages over
// the setting command's page records, filled from the stored settings; OK
// takes the pages' values back, applies them to the client and writes the
// settings files, Cancel (or Escape, or the close box) changes nothing.
#pragma once

#include <array>
#include <functional>
#include <string>

#include <wx/propdlg.h>

#include "TorvaneP2p/data/setting_command.h"

class KX_IniRW;
class OptionPage;
class TorvaneClientState;
class wxBookCtrlEvent;

// The order of the pages (and tabs).
enum OptionPageIndex { kPageCore = 0, kPageClient = 1, kPageExt = 2, kPagePeer = 3 };
inline constexpr int kOptionPageCount = 4;

class CMySheet : public wxPropertySheetDialog {
 public:
  // `pages` must outlive the sheet; the pages edit it. `program_folder`
  // holds the language files the extra page offers.
  CMySheet(wxWindow* parent, const KX_IniRW* language, SettingPages& pages, const std::string& program_folder,
           std::function<bool(int64_t split_size)> open_share_editor);

  OptionPage* Page(int index) const { return pages_[static_cast<size_t>(index)]; }

 private:
  void SetTabTitles();
  void OnPageChanging(wxBookCtrlEvent& event);
  void OnPageChanged(wxBookCtrlEvent& event);
  void OnOk();

  const KX_IniRW* language_;
  SettingPages& values_;
  std::array<OptionPage*, kOptionPageCount> pages_{};
};

// The setting command: shows the sheet over the client state; after OK the
// values are applied (ApplySettingPages) and a failure is shown. The result
// of the sheet (wxID_OK or wxID_CANCEL).
int RunSettingCommand(wxWindow* parent, TorvaneClientState& state,
                      std::function<bool(int64_t split_size)> open_share_editor = nullptr);
