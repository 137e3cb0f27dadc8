// Where the lists' popup menus open: their bottom edge at the pointer, so
// that the button's release lands below the entries, never on one.
#pragma once

#include <wx/gdicmn.h>

class wxMenu;
class wxWindow;

// The height the menu takes once shown, in pixels.
int PopupMenuHeight(wxMenu& menu);
// Opens `menu` over `owner` with its top-left corner `menu`'s height above
// `screen_at` and runs it until it closes.
void PopupMenuAbove(wxWindow& owner, wxMenu& menu, const wxPoint& screen_at);
// Where a shown popup menu is on the screen; empty when it is not shown.
wxRect ShownPopupRect(wxMenu& menu);
