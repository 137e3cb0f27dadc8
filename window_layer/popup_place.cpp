#include "window_layer/popup_place.h"

#include <gtk/gtk.h>
#include <wx/menu.h>
#include <wx/window.h>

int PopupMenuHeight(wxMenu& menu) {
  // A menu that is not shown measures 0 as a whole: its shown entries are
  // measured one by one, then the menu's own padding and border added.
  if (menu.m_menu == nullptr) return 0;
  int height = 0;
  GList* entries = gtk_container_get_children(GTK_CONTAINER(menu.m_menu));
  for (GList* entry = entries; entry != nullptr; entry = entry->next) {
    GtkWidget* item = GTK_WIDGET(entry->data);
    if (!gtk_widget_get_visible(item)) continue;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(item, &minimum, &natural);
    height += natural;
  }
  g_list_free(entries);
  GtkStyleContext* style = gtk_widget_get_style_context(menu.m_menu);
  const GtkStateFlags state = gtk_style_context_get_state(style);
  GtkBorder padding{}, border{};
  gtk_style_context_get_padding(style, state, &padding);
  gtk_style_context_get_border(style, state, &border);
  return height + padding.top + padding.bottom + border.top + border.bottom;
}

void PopupMenuAbove(wxWindow& owner, wxMenu& menu, const wxPoint& screen_at) {
  const wxPoint at = owner.ScreenToClient(screen_at);
  owner.PopupMenu(&menu, at.x, at.y - PopupMenuHeight(menu));
}

wxRect ShownPopupRect(wxMenu& menu) {
  if (menu.m_menu == nullptr || !gtk_widget_get_mapped(menu.m_menu)) return {};
  GtkWidget* top = gtk_widget_get_toplevel(menu.m_menu);
  GdkWindow* window = top != nullptr ? gtk_widget_get_window(top) : nullptr;
  if (window == nullptr) return {};
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  return {x, y, gdk_window_get_width(window), gdk_window_get_height(window)};
}
