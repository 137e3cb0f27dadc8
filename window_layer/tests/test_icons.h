// Icons made up for the icon-list tests.
#pragma once

#include "window_layer/CSmartImageList.h"

inline FileTypeIcon SolidIcon(uint8_t shade) {
  FileTypeIcon icon;
  icon.width = icon.height = CSmartImageList::kIconSize;
  icon.rgba.assign(static_cast<size_t>(icon.width) * icon.height * 4, shade);
  return icon;
}
