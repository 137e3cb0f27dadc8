// What the share editor and the share report show alike: the share list as
// a report list with eight columns and file-type icons, the summary and the
// shown link of a clicked row, and the status line of the auto-share dialog.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "TorvaneP2p/data/client_records.h"
#include "window_layer/CSmartImageList.h"

class KX_IniRW;

// Section of the language file with the texts of both share dialogs.
inline constexpr char kShareDialogSection[] = "TorvaneP2p-ResDialog";
inline constexpr int kShareColumns = 8;

// The row texts of a record at `index`.
std::array<std::string, kShareColumns> ShareRowTexts(const KX_UResourceClass& share, size_t index);

// The file-type icons of the rows, with the wx image list kept in step.
class ShareIcons {
 public:
  ShareIcons();
  int IconOf(const std::string& name);
  wxImageList* Images() { return &images_; }

 private:
  CSmartImageList icons_;
  wxImageList images_;
};

// Report list (full-row select, grid lines) with the columns' heads from
// the language file ("--" for a missing key) and the icons as its images.
wxListCtrl* MakeShareListCtrl(wxWindow* parent, int id, const KX_IniRW* language, ShareIcons& icons);
// Shows every record, keeping the scroll position.
void FillShareListCtrl(wxListCtrl& list, const std::vector<KX_UResourceClass>& shares, ShareIcons& icons);
// Indexes of the selected rows, ascending.
std::vector<int> SelectedShareRows(const wxListCtrl& list);

// Column 1, 3 and 4 of a row joined as the click shows them; `tail` goes
// between columns 3 and 4.
std::string ShareRowSummary(const KX_UResourceClass& share, const char* tail);
// The record's link in the form shown and copied to users; empty when the
// row shows no link or it cannot be rebuilt.
std::string ShownShareLink(const KX_UResourceClass& share);
// A clicked row: its summary goes to `summary`, its shown link (when it has
// one that rebuilds) to `link`, which otherwise keeps its text; with `copy`
// that link also goes to the clipboard.
void ShowClickedShare(const KX_UResourceClass& share, const char* tail, wxTextCtrl& summary, wxTextCtrl& link,
                      bool copy);
// Puts a text on the clipboard; an empty text does nothing.
void CopyTextToClipboard(const std::string& text);

// "File size:... SeedTime:... seconds [0=No limit],Start: y-m-d h:m:s"; a
// start that local time cannot show prints as 0-0-0 -1:-1:-1.
std::string AutoShareStatusLine(int64_t size, int64_t remaining_seconds, int64_t start_time);
