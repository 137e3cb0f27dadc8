// Base of the main window of every window program: minimising hides the
// window behind a tray icon, a double-click on the icon brings it back and a
// right click opens the tray menu.
//
// It is a frame, not a wx dialog, because the programs' main windows carry a
// menu bar; it behaves as a dialog does: Enter runs OnOK, Esc runs OnCancel.
// Enter stays with the focused control when that control takes it itself: a
// button, a text box made to report Enter (wxTE_PROCESS_ENTER) or one of
// several lines, or a control of a dialog opened over the window.
//
// Where the desktop has no tray (no tray host running), the minimise command
// minimises the window instead of hiding it, so the window is never lost.
#pragma once

#include <functional>
#include <memory>

#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/menu.h>

class wxTaskBarIcon;
class wxTaskBarIconEvent;

class JqTrayDialog : public wxFrame {
 public:
  // The tray tip keeps at most this many characters.
  static constexpr size_t kMaxTipChars = 127;

  JqTrayDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = wxDEFAULT_FRAME_STYLE);
  ~JqTrayDialog() override;

  // The tray menu: built afresh each time it opens, so that it shows the
  // current state of its items. Its commands reach this window.
  void LoadTrayMenu(std::function<std::unique_ptr<wxMenu>()> builder);
  void SetTrayIcon(const wxIcon& icon);
  void SetTrayTip(const wxString& tip);

  // Shows the icon when it is not shown and brings the window to the top.
  // False when the icon was shown already or could not be shown.
  bool AddTrayIcon();
  // Updates a shown icon from the icon and tip set; false when not shown.
  bool ModifyTrayIcon();
  // Removes a shown icon; false when not shown.
  bool RemoveTrayIcon();
  bool IsInTray() const { return icon_shown_; }

  // True while the desktop has a tray to show icons in.
  static bool TrayAvailable();

  // The minimise command: with tray handling enabled and a tray present the
  // icon is added and the window hidden (a minimise while the icon is shown
  // only hides the window); without a tray the window is minimised.
  void MinimizeToTray();

  // Turns tray handling on or off (on from construction).
  void EnableTray(bool on) { tray_enabled_ = on; }

 protected:
  // Tray operations a derived window may replace.
  virtual void OnTrayLButtonDown(const wxPoint& cursor);
  virtual void RestoreFromTray(const wxPoint& cursor);
  virtual void ShowTrayMenu(const wxPoint& cursor);
  virtual void OnTrayRButtonDblClk(const wxPoint& cursor);
  virtual void OnTrayMouseMove(const wxPoint& cursor);

  // Dialog keys: Enter and Esc. By default OK does nothing and Cancel closes.
  virtual void OnOK();
  virtual void OnCancel();

 private:
  class TrayIcon;

  void OnIconize(wxIconizeEvent& event);
  void OnCharHook(wxKeyEvent& event);
  bool FocusTakesEnter() const;
  void OnTrayEvent(wxTaskBarIconEvent& event);
  void ForwardTrayCommand(wxCommandEvent& event);

  bool tray_enabled_ = true;
  bool icon_shown_ = false;
  wxIcon icon_;
  wxString tip_;
  std::function<std::unique_ptr<wxMenu>()> menu_builder_;
  TrayIcon* tray_icon_ = nullptr;  // owned; destroyed with Destroy() as wx asks
};
