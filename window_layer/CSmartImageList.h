// Image list of small file-type icons keyed by file-name extension. List rows
// ask it for the icon index of a file name; an extension not met before is
// looked up once in the desktop's content-type icons and kept. Index 0 is
// always the default icon: names without an extension and failed look-ups.
//
// The list holds plain pixel images, so it needs no display and may be asked
// from any thread; the window keeps its wx image list in step with it
// (smart_image_list_wx.h) on the window thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/KX_Lock.h"

// One small icon: width x height pixels of 8-bit RGBA, row by row.
struct FileTypeIcon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool empty() const { return width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4; }
};

// Where icons for extensions come from.
class FileTypeIconSource {
 public:
  virtual ~FileTypeIconSource() = default;
  // The 16 x 16 icon for files with this extension (without its dot); false
  // when the desktop has none. Called under the list's lock only.
  virtual bool LookUpSmallIcon(std::string_view extension, FileTypeIcon& out) = 0;
};

class CSmartImageList {
 public:
  static constexpr int kIconSize = 16;
  // Extensions of this many bytes or more are never looked up.
  static constexpr size_t kMaxExtensionBytes = 128;
  static constexpr const char* kDefaultKey = "*";

  // Without a source, the desktop's content-type icons (DesktopFileTypeIcons).
  explicit CSmartImageList(std::unique_ptr<FileTypeIconSource> source = nullptr);
  virtual ~CSmartImageList();
  CSmartImageList(const CSmartImageList&) = delete;
  CSmartImageList& operator=(const CSmartImageList&) = delete;

  // Starts the list afresh with the default icon at index 0 under the key
  // "*". False for an empty icon.
  bool Create(const FileTypeIcon& default_icon);
  // Appends an icon under a key of the caller's (the client adds its own
  // icons under "*"). True.
  bool AddIcon(const FileTypeIcon& icon, std::string_view key);
  // The image index for a UTF-8 file name (see the class comment).
  int GetFileIcon(const char* utf8_name);

  size_t Count() const;
  std::string KeyAt(size_t index) const;
  // Copies of the icons from `first` on, for the window's image list.
  std::vector<FileTypeIcon> IconsFrom(size_t first) const;

 private:
  int FindKey(std::string_view extension) const;

  std::unique_ptr<FileTypeIconSource> source_;
  // Guards icons_, keys_ and every use of source_. Taken by each thread that
  // asks for an index (list rows, worker threads) and by the window thread
  // when it copies icons; the key at position i always names icon i.
  mutable KX_Lock lock_;
  std::vector<FileTypeIcon> icons_;
  std::vector<std::string> keys_;
};
