#include "window_layer/JqTrayDialog.h"

#include <wx/anybutton.h>
#include <wx/combobox.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

class JqTrayDialog::TrayIcon : public wxTaskBarIcon {};

JqTrayDialog::JqTrayDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                           const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style), tray_icon_(new TrayIcon) {
  Bind(wxEVT_ICONIZE, &JqTrayDialog::OnIconize, this);
  Bind(wxEVT_CHAR_HOOK, &JqTrayDialog::OnCharHook, this);
  for (auto type : {wxEVT_TASKBAR_LEFT_DOWN, wxEVT_TASKBAR_LEFT_DCLICK, wxEVT_TASKBAR_RIGHT_DOWN,
                    wxEVT_TASKBAR_CLICK, wxEVT_TASKBAR_RIGHT_DCLICK, wxEVT_TASKBAR_MOVE}) {
    tray_icon_->Bind(type, &JqTrayDialog::OnTrayEvent, this);
  }
  tray_icon_->Bind(wxEVT_MENU, &JqTrayDialog::ForwardTrayCommand, this);
}

JqTrayDialog::~JqTrayDialog() {
  RemoveTrayIcon();
  tray_icon_->Destroy();
}

void JqTrayDialog::LoadTrayMenu(std::function<std::unique_ptr<wxMenu>()> builder) {
  menu_builder_ = std::move(builder);
}

void JqTrayDialog::SetTrayIcon(const wxIcon& icon) { icon_ = icon; }

void JqTrayDialog::SetTrayTip(const wxString& tip) { tip_ = tip.Left(kMaxTipChars); }

bool JqTrayDialog::AddTrayIcon() {
  bool added = false;
  if (!icon_shown_ && icon_.IsOk()) {
    added = tray_icon_->SetIcon(icon_, tip_);
    icon_shown_ = added;
  }
  Raise();
  return added;
}

bool JqTrayDialog::ModifyTrayIcon() {
  return icon_shown_ && icon_.IsOk() && tray_icon_->SetIcon(icon_, tip_);
}

bool JqTrayDialog::RemoveTrayIcon() {
  if (!icon_shown_ || !tray_icon_->RemoveIcon()) return false;
  icon_shown_ = false;
  return true;
}

bool JqTrayDialog::TrayAvailable() { return wxTaskBarIcon::IsAvailable(); }

void JqTrayDialog::MinimizeToTray() {
  if (tray_enabled_ && TrayAvailable()) {
    // A window shown while its icon stays in the tray hides again.
    if (icon_shown_) {
      Hide();
      return;
    }
    if (AddTrayIcon()) Hide();
    return;
  }
  Iconize(true);
}

void JqTrayDialog::OnTrayLButtonDown(const wxPoint&) {}

void JqTrayDialog::RestoreFromTray(const wxPoint&) {
  if (!tray_enabled_ || !icon_shown_ || !RemoveTrayIcon()) return;
  Show();
  Iconize(false);
  Raise();
}

void JqTrayDialog::ShowTrayMenu(const wxPoint&) {
  if (!menu_builder_) return;
  // Raising a hidden window would show it: the menu opens over the desktop
  // and the window stays where it is.
  if (IsShown()) Raise();
  std::unique_ptr<wxMenu> menu = menu_builder_();
  if (menu) tray_icon_->PopupMenu(menu.get());
}

void JqTrayDialog::OnTrayRButtonDblClk(const wxPoint&) {}

void JqTrayDialog::OnTrayMouseMove(const wxPoint&) {}

void JqTrayDialog::OnOK() {}

void JqTrayDialog::OnCancel() { Close(); }

void JqTrayDialog::OnIconize(wxIconizeEvent& event) {
  // The window manager minimised the window (its title-bar button): with a
  // tray, hide behind the icon instead.
  if (event.IsIconized() && tray_enabled_ && TrayAvailable() && !icon_shown_) {
    Iconize(false);
    MinimizeToTray();
    return;
  }
  event.Skip();
}

bool JqTrayDialog::FocusTakesEnter() const {
  wxWindow* focus = wxWindow::FindFocus();
  if (focus == nullptr) return false;
  // A key of a dialog of its own (a modal one opened over this window) is
  // that dialog's.
  if (wxGetTopLevelParent(focus) != this) return true;
  if (dynamic_cast<wxAnyButton*>(focus) != nullptr) return true;
  if (dynamic_cast<wxTextCtrl*>(focus) != nullptr || dynamic_cast<wxComboBox*>(focus) != nullptr)
    return focus->HasFlag(wxTE_PROCESS_ENTER) || focus->HasFlag(wxTE_MULTILINE);
  return false;
}

void JqTrayDialog::OnCharHook(wxKeyEvent& event) {
  if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE) {
    OnCancel();
    return;
  }
  if ((event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER) &&
      event.GetModifiers() == wxMOD_NONE && !FocusTakesEnter()) {
    OnOK();
    return;
  }
  event.Skip();
}

void JqTrayDialog::OnTrayEvent(wxTaskBarIconEvent& event) {
  const wxPoint cursor = wxGetMousePosition();
  const wxEventType type = event.GetEventType();
  if (type == wxEVT_TASKBAR_LEFT_DOWN) {
    OnTrayLButtonDown(cursor);
    // Left unhandled, so that the toolkit's single click (its "activate")
    // goes on to the double-click that restores the window.
    event.Skip();
  } else if (type == wxEVT_TASKBAR_LEFT_DCLICK) {
    RestoreFromTray(cursor);
  } else if (type == wxEVT_TASKBAR_RIGHT_DOWN || type == wxEVT_TASKBAR_CLICK) {
    // GTK reports the right button and the menu key as its "popup-menu".
    ShowTrayMenu(cursor);
  } else if (type == wxEVT_TASKBAR_RIGHT_DCLICK) {
    OnTrayRButtonDblClk(cursor);
  } else if (type == wxEVT_TASKBAR_MOVE) {
    OnTrayMouseMove(cursor);
  }
}

void JqTrayDialog::ForwardTrayCommand(wxCommandEvent& event) { GetEventHandler()->ProcessEvent(event); }
