#include "window_layer/smart_image_list_wx.h"

#include <wx/image.h>

FileTypeIcon FileTypeIconFromBitmap(const wxBitmap& bitmap) {
  FileTypeIcon icon;
  if (!bitmap.IsOk()) return icon;
  wxImage image = bitmap.ConvertToImage();
  if (!image.HasAlpha()) image.InitAlpha();
  icon.width = image.GetWidth();
  icon.height = image.GetHeight();
  icon.rgba.resize(static_cast<size_t>(icon.width) * icon.height * 4);
  const unsigned char* rgb = image.GetData();
  const unsigned char* alpha = image.GetAlpha();
  for (size_t i = 0, n = static_cast<size_t>(icon.width) * icon.height; i < n; ++i) {
    icon.rgba[i * 4] = rgb[i * 3];
    icon.rgba[i * 4 + 1] = rgb[i * 3 + 1];
    icon.rgba[i * 4 + 2] = rgb[i * 3 + 2];
    icon.rgba[i * 4 + 3] = alpha ? alpha[i] : 255;
  }
  return icon;
}

wxBitmap BitmapFromFileTypeIcon(const FileTypeIcon& icon) {
  if (icon.empty()) return wxBitmap();
  wxImage image(icon.width, icon.height);
  image.InitAlpha();
  unsigned char* rgb = image.GetData();
  unsigned char* alpha = image.GetAlpha();
  for (size_t i = 0, n = static_cast<size_t>(icon.width) * icon.height; i < n; ++i) {
    rgb[i * 3] = icon.rgba[i * 4];
    rgb[i * 3 + 1] = icon.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = icon.rgba[i * 4 + 2];
    alpha[i] = icon.rgba[i * 4 + 3];
  }
  if (icon.width != CSmartImageList::kIconSize || icon.height != CSmartImageList::kIconSize) {
    image.Rescale(CSmartImageList::kIconSize, CSmartImageList::kIconSize, wxIMAGE_QUALITY_HIGH);
  }
  return wxBitmap(image);
}

void UpdateImageList(const CSmartImageList& list, wxImageList& images) {
  for (const FileTypeIcon& icon : list.IconsFrom(static_cast<size_t>(images.GetImageCount()))) {
    images.Add(BitmapFromFileTypeIcon(icon));
  }
}
