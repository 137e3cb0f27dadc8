// Enter in the tray-window base: the focused control keeps the key when it
// takes Enter itself; elsewhere Enter is the window's OK, as in a dialog.
#include "window_layer/JqTrayDialog.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "window_layer/tests/window_test_support.h"

namespace {

class KeyWindow : public JqTrayDialog {
 public:
  KeyWindow() : JqTrayDialog(nullptr, wxID_ANY, "key test", wxPoint(200, 150), wxSize(420, 220)) {
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    enter_box = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxSize(200, -1), wxTE_PROCESS_ENTER);
    plain_box = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxSize(200, -1));
    button = new wxButton(panel, wxID_ANY, "Press");
    sizer->Add(enter_box, 0, wxALL, 4);
    sizer->Add(plain_box, 0, wxALL, 4);
    sizer->Add(button, 0, wxALL, 4);
    panel->SetSizer(sizer);
    enter_box->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { ++text_enters; });
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ++presses; });
  }
  wxTextCtrl* enter_box = nullptr;
  wxTextCtrl* plain_box = nullptr;
  wxButton* button = nullptr;
  int text_enters = 0;
  int presses = 0;
  int oks = 0;

 protected:
  void OnOK() override { ++oks; }
};

void PressEnterIn(wxWindow& control) {
  wxGetTopLevelParent(&control)->Raise();
  control.SetFocus();
  RunEventsFor(100);
  wxUIActionSimulator().Char(WXK_RETURN);
  RunEventsFor(100);
}

TEST(TrayDialogKeys, EnterReachesTheControlThatTakesItAndIsOkElsewhere) {
  auto* window = new KeyWindow;
  window->Show();
  window->Raise();
  RunEventsFor(300);

  PressEnterIn(*window->enter_box);
  EXPECT_TRUE(RunEventsUntil([&] { return window->text_enters == 1; })) << "Enter never reached the text box";
  EXPECT_EQ(window->oks, 0) << "Enter in a box that takes it is not the window's OK";

  PressEnterIn(*window->button);
  EXPECT_TRUE(RunEventsUntil([&] { return window->presses == 1; })) << "Enter on a focused button presses it";
  EXPECT_EQ(window->oks, 0);

  PressEnterIn(*window->plain_box);
  EXPECT_TRUE(RunEventsUntil([&] { return window->oks == 1; })) << "Enter elsewhere is the window's OK";
  EXPECT_EQ(window->text_enters, 1);

  // A dialog opened over the window keeps its Enter: its own default
  // button ends it.
  auto* made = new wxDialog(window, wxID_ANY, "number", wxPoint(240, 180));
  wxDialog& dialog = *made;
  auto* field = new wxTextCtrl(&dialog, wxID_ANY, "12");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(field, 0, wxALL, 4);
  sizer->Add(dialog.CreateButtonSizer(wxOK | wxCANCEL), 0, wxALL, 4);
  dialog.SetSizerAndFit(sizer);
  bool pressed = false;
  wxTimer press;
  press.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (pressed || !dialog.IsShown()) return;
    pressed = true;
    PressEnterIn(*field);
  });
  press.Start(200);
  // A dialog that did not take Enter is ended by the deadline as Cancel.
  wxTimer deadline;
  deadline.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
  });
  deadline.StartOnce(15000);
  EXPECT_EQ(dialog.ShowModal(), wxID_OK) << "Enter in the dialog's box did not reach its OK";
  press.Stop();
  deadline.Stop();
  EXPECT_EQ(window->oks, 1) << "the dialog's Enter is not the window's";
  made->Destroy();
  window->Destroy();
  RunEventsFor(50);
}

}  // namespace
