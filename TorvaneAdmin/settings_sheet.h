// The settings sheet of a server: one tab per page of its record, a row per
// value (a label and its field), OK and Cancel. OK checks every changed entry
// first (a refused one is named, its page shown and its field focused, and
// the sheet stays open), then writes only the changed keys; a failed save
// is shown and the sheet stays open. Cancel writes nothing.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/notebook.h>

#include "TorvaneAdmin/settings_records.h"

class KX_IniRW;

class CMySheet : public wxDialog {
 public:
  CMySheet(wxWindow* parent, const KX_IniRW* language, SettingsSheet sheet);

  // The field of `key`, null when the sheet has none.
  wxWindow* FieldControl(const std::string& key) const;
  wxNotebook* Pages() const { return pages_; }
  // The last refusal or failure shown to the operator.
  const std::string& LastMessage() const { return last_message_; }

 private:
  wxWindow* MakeControl(wxWindow* page, const KX_IniRW* language, const char* section, const SettingField& field,
                        const std::string& value);
  std::string EntryOf(size_t field) const;
  void OnOk(wxCommandEvent& event);
  void Tell(const std::string& text);

  SettingsSheet sheet_;
  wxNotebook* pages_ = nullptr;
  std::vector<wxWindow*> controls_;  // one per field of the sheet
  std::vector<int> page_of_;         // the page index of each field
  std::string last_message_;
};
