#include "TorvaneP2p/dialogs/share_views.h"

#include "TorvaneP2p/dialogs/share_editor_dlg.h"
#include "TorvaneP2p/dialogs/share_report_dlg.h"

ShareEditorView MakeShareEditorView(wxWindow* parent, TorvaneClientState& state) {
  return [parent, &state](ShareEditorState& choice) {
    CResourceDlg editor(parent, state, choice);
    return editor.ShowModal() == wxID_OK;
  };
}

ShareReportView MakeShareReportView(wxWindow* parent, const KX_IniRW* language) {
  return [parent, language](const std::vector<KX_UResourceClass>& shares,
                            int choose_mode) -> std::optional<ShareReportChoice> {
    CResReportDlg report(parent, language, shares, static_cast<uint8_t>(choose_mode));
    if (report.ShowModal() != wxID_OK || report.chosen == 0) return std::nullopt;
    return ShareReportChoice{report.chosen_record, report.share_time};
  };
}
