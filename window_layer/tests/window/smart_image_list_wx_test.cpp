#include "window_layer/smart_image_list_wx.h"

#include <gtest/gtest.h>
#include <wx/imaglist.h>

#include "window_layer/tests/test_icons.h"

namespace {

TEST(SmartImageListWindow, WindowImageListFollowsTheList) {
  CSmartImageList list;
  ASSERT_TRUE(list.Create(SolidIcon(1)));
  wxImageList images(CSmartImageList::kIconSize, CSmartImageList::kIconSize, true, 0);
  UpdateImageList(list, images);
  EXPECT_EQ(images.GetImageCount(), 1);
  ASSERT_EQ(list.GetFileIcon("page.html"), 1);
  ASSERT_EQ(list.GetFileIcon("song.ogg"), 2);
  UpdateImageList(list, images);
  UpdateImageList(list, images);
  EXPECT_EQ(images.GetImageCount(), 3);
  const wxBitmap icon = images.GetBitmap(1);
  ASSERT_TRUE(icon.IsOk());
  EXPECT_EQ(icon.GetWidth(), CSmartImageList::kIconSize);
}

}  // namespace
