// The share command's two views as the client state takes them: the share
// editor over the share list itself, the share report over a copy.
#pragma once

#include "TorvaneP2p/data/share_commands.h"

class KX_IniRW;
class TorvaneClientState;
class wxWindow;

ShareEditorView MakeShareEditorView(wxWindow* parent, TorvaneClientState& state);
ShareReportView MakeShareReportView(wxWindow* parent, const KX_IniRW* language);
