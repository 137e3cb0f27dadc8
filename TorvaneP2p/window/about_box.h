// The About box: the program's icon, name and version and the protocol it
// speaks, with texts from the language file.
#pragma once

#include <wx/dialog.h>

class KX_IniRW;

class CAboutDlg : public wxDialog {
 public:
  CAboutDlg(wxWindow* parent, const KX_IniRW* language);
};
