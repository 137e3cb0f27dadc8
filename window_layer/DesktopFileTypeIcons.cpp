#include "window_layer/DesktopFileTypeIcons.h"

#include <algorithm>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace {

std::string DesktopThemeName(const char* fallback) {
  // Without a display GTK has no settings to ask.
  GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr;
  if (settings == nullptr) return fallback;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-icon-theme-name", &name, nullptr);
  std::string result = name && *name ? name : fallback;
  g_free(name);
  return result;
}

bool CopyPixbuf(GdkPixbuf* pixbuf, FileTypeIcon& out) {
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (rgba == nullptr) return false;
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    std::copy_n(pixels + static_cast<ptrdiff_t>(y) * stride, width * 4, out.rgba.begin() + static_cast<ptrdiff_t>(y) * width * 4);
  }
  g_object_unref(rgba);
  return true;
}

}  // namespace

DesktopFileTypeIcons::DesktopFileTypeIcons(const char* fallback_theme)
    : theme_name_(DesktopThemeName(fallback_theme)) {}

DesktopFileTypeIcons::~DesktopFileTypeIcons() {
  if (theme_) g_object_unref(theme_);
}

bool DesktopFileTypeIcons::LookUpSmallIcon(std::string_view extension, FileTypeIcon& out) {
  if (theme_ == nullptr) {
    theme_ = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(theme_, theme_name_.c_str());
  }
  const std::string name = "a1." + std::string(extension);
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  if (type == nullptr) return false;
  GIcon* icon = g_content_type_get_icon(type);
  g_free(type);
  if (icon == nullptr) return false;
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme_, icon, CSmartImageList::kIconSize,
                                                     GTK_ICON_LOOKUP_FORCE_SIZE);
  g_object_unref(icon);
  if (info == nullptr) return false;
  GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
  g_object_unref(info);
  if (pixbuf == nullptr) return false;
  const bool copied = CopyPixbuf(pixbuf, out);
  g_object_unref(pixbuf);
  return copied;
}
