#include "TorvaneP2p/window/about_box.h"

#include <wx/button.h>
#include <wx/icon.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "TorvaneP2p/window/client_dialogs.h"

wxIcon TorvaneP2pIcon(int size, bool running);

namespace {

constexpr char kSection[] = "TorvaneP2p-AboutDlg";

}  // namespace

CAboutDlg::CAboutDlg(wxWindow* parent, const KX_IniRW* language)
    : wxDialog(parent, wxID_ANY,
               wxString::FromUTF8(LanguageText(language, kSection, "AboutDlg_Title", "About TorvaneP2p"))) {
  auto text = [&](const char* key, const char* fallback) {
    return wxString::FromUTF8(LanguageText(language, kSection, key, fallback));
  };
  auto* lines = new wxBoxSizer(wxVERTICAL);
  auto* name = new wxStaticText(this, wxID_ANY, "TorvaneP2p 1.50");
  name->SetFont(name->GetFont().Bold().Larger());
  lines->Add(name, 0, wxBOTTOM, 6);
  lines->Add(new wxStaticText(this, wxID_ANY, text("AboutDlg_Text", "Peer-to-peer file sharing")), 0, wxBOTTOM, 4);
  lines->Add(new wxStaticText(this, wxID_ANY, "Torvane protocol version 1.50 [release 1]"), 0);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  wxBitmap picture;
  picture.CopyFromIcon(TorvaneP2pIcon(48, true));
  row->Add(new wxStaticBitmap(this, wxID_ANY, picture), 0, wxALL, 10);
  row->Add(lines, 1, wxALL, 10);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(row, 0, wxEXPAND);
  auto* ok = new wxButton(this, wxID_OK, text("AboutDlg_ButtonOK", "OK"));
  ok->SetDefault();
  sizer->Add(ok, 0, wxALIGN_RIGHT | wxALL, 10);
  SetSizerAndFit(sizer);
  CentreOnParent();
}
