#include "share/share_record.h"

#include "base/text_no_case.h"

bool SameShareFile(const KX_UResourceClass& share, std::string_view name, std::string_view folder, int64_t size,
                   uint8_t type) {
  return share.size == size && share.type == type && EqualsNoCase(share.name, name) &&
         EqualsNoCase(share.folder, folder);
}

bool FindShareRecord(const std::vector<KX_UResourceClass>& shares, std::string_view name, std::string_view folder,
                     int64_t size, uint8_t type) {
  for (const KX_UResourceClass& share : shares) {
    if (SameShareFile(share, name, folder, size, type)) return true;
  }
  return false;
}
