// File-type icons of the desktop: the content type that the shared MIME
// database gives a made-up file name with the extension (no file is touched),
// and that type's icon from the GTK icon theme at 16 x 16.
#pragma once

#include <string>

#include "window_layer/CSmartImageList.h"

typedef struct _GtkIconTheme GtkIconTheme;

class DesktopFileTypeIcons final : public FileTypeIconSource {
 public:
  // The theme the desktop uses when it can be asked (a display is open),
  // else `fallback_theme`. Make it on the window thread.
  explicit DesktopFileTypeIcons(const char* fallback_theme = "Adwaita");
  ~DesktopFileTypeIcons() override;
  DesktopFileTypeIcons(const DesktopFileTypeIcons&) = delete;
  DesktopFileTypeIcons& operator=(const DesktopFileTypeIcons&) = delete;

  bool LookUpSmallIcon(std::string_view extension, FileTypeIcon& out) override;

 private:
  std::string theme_name_;
  // A theme object of our own: GTK's shared one belongs to the window thread,
  // this one is used only under the image list's lock, from any thread.
  GtkIconTheme* theme_ = nullptr;
};
