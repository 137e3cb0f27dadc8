// The wx side of CSmartImageList: its icons as wx images and the window's wx
// image list kept in step with it. Window thread only.
#pragma once

#include <wx/bitmap.h>
#include <wx/imaglist.h>

#include "window_layer/CSmartImageList.h"

FileTypeIcon FileTypeIconFromBitmap(const wxBitmap& bitmap);
wxBitmap BitmapFromFileTypeIcon(const FileTypeIcon& icon);

// Appends to `images` every icon of `list` that it does not hold yet, so that
// index i names the same icon in both. Call before showing rows whose indexes
// came from GetFileIcon.
void UpdateImageList(const CSmartImageList& list, wxImageList& images);
