#include "window_layer/CSmartImageList.h"

#include <cstring>

#include "window_layer/DesktopFileTypeIcons.h"

namespace {

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text after the last '.'; empty when there is none, when the dot is the
// first byte, or when nothing follows it.
std::string_view ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

CSmartImageList::CSmartImageList(std::unique_ptr<FileTypeIconSource> source)
    : source_(source ? std::move(source) : std::make_unique<DesktopFileTypeIcons>()) {}

CSmartImageList::~CSmartImageList() = default;

bool CSmartImageList::Create(const FileTypeIcon& default_icon) {
  if (default_icon.empty()) return false;
  KX_LockGuard hold(lock_);
  // A list made anew starts with its default alone: keeping earlier keys
  // would let a key name another key's icon.
  icons_.clear();
  keys_.clear();
  icons_.push_back(default_icon);
  keys_.emplace_back(kDefaultKey);
  return true;
}

bool CSmartImageList::AddIcon(const FileTypeIcon& icon, std::string_view key) {
  KX_LockGuard hold(lock_);
  icons_.push_back(icon);
  keys_.emplace_back(key);
  return true;
}

int CSmartImageList::GetFileIcon(const char* utf8_name) {
  if (utf8_name == nullptr) return 0;
  const std::string_view name(utf8_name);
  if (name.size() <= 1) return 0;
  const std::string_view extension = ExtensionOf(name);
  if (extension.empty() || extension.size() >= kMaxExtensionBytes) return 0;

  KX_LockGuard hold(lock_);
  const int known = FindKey(extension);
  if (known >= 0) return known;
  FileTypeIcon icon;
  if (keys_.empty() || !source_->LookUpSmallIcon(extension, icon) || icon.empty()) return 0;
  icons_.push_back(std::move(icon));
  keys_.emplace_back(extension);
  return static_cast<int>(keys_.size() - 1);
}

int CSmartImageList::FindKey(std::string_view extension) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (SameIgnoringAsciiCase(keys_[i], extension)) return static_cast<int>(i);
  }
  return -1;
}

size_t CSmartImageList::Count() const {
  KX_LockGuard hold(lock_);
  return keys_.size();
}

std::string CSmartImageList::KeyAt(size_t index) const {
  KX_LockGuard hold(lock_);
  return index < keys_.size() ? keys_[index] : std::string();
}

std::vector<FileTypeIcon> CSmartImageList::IconsFrom(size_t first) const {
  KX_LockGuard hold(lock_);
  if (first >= icons_.size()) return {};
  return std::vector<FileTypeIcon>(icons_.begin() + static_cast<std::ptrdiff_t>(first), icons_.end());
}
