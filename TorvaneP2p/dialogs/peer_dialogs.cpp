#include "TorvaneP2p/dialogs/peer_dialogs.h"

#include <string>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/manual_peers.h"
#include "TorvaneP2p/window/client_dialogs.h"

namespace {

constexpr char kInputSection[] = "TorvaneP2p-ComInputDlg";
constexpr char kWholeRangeText[] = "255";

std::string Text(const TorvaneClientState& state, const char* key, const char* fallback) {
  return LanguageText(&state.language_file, kInputSection, key, fallback);
}

// The input dialog with the head and buttons of the language file.
void SetCommonTexts(CInputDlg& dialog, const TorvaneClientState& state) {
  dialog.head_text = Text(state, "IpnutDlg_HeadTxt", "Input");
  dialog.ok_text = Text(state, "InputDlg_ButtonOK", "");
  dialog.cancel_text = Text(state, "InputDlg_ButtonCancel", "");
  dialog.show_second_edit = true;
}

}  // namespace

bool OnNodeAddPeer(wxWindow* parent, TorvaneClientState& state) {
  CInputDlg dialog(parent);
  SetCommonTexts(dialog, state);
  dialog.first_label = Text(state, "InputDlg_AddPeerBody1Str", "Address");
  dialog.second_label = Text(state, "InputDlg_AddPeerBody2Str", "Port");
  if (dialog.ShowModal() != wxID_OK) return false;
  return AddPeerByHand(state, dialog.first_edit, dialog.second_edit);
}

bool OnNodeAddBroadcast(wxWindow* parent, TorvaneClientState& state) {
  CInputDlg dialog(parent);
  SetCommonTexts(dialog, state);
  dialog.first_label = Text(state, "InputDlg_AddBroadCastBody1Str", "Address");
  dialog.second_label = Text(state, "InputDlg_AddBroadCastBody2Str", "Count");
  dialog.second_edit = kWholeRangeText;
  dialog.show_check1 = true;
  dialog.check1 = true;
  dialog.check1_text = Text(state, "InputDlg_AddBroadCheckStr", "Whole range");
  if (dialog.ShowModal() != wxID_OK) return false;
  return AddBroadcastByHand(state, dialog.first_edit, dialog.second_edit, dialog.check1);
}
