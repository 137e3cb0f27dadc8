// Block compression: one block packed as a standard one-entry ZIP archive
// (entry "a1", deflate) built and read entirely in memory through minizip's
// replaceable file functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ztp2p {

inline constexpr char kZipBlockEntryName[] = "a1";

// Packs `length` bytes into `archive` (room for `capacity` bytes). Returns
// the archive's length, or 0 when it could not be made in that room.
size_t PackBlockZip(const uint8_t* data, uint32_t length, uint8_t* archive, size_t capacity);

// Unpacks an archive of exactly one entry whose content is `plain_length`
// bytes and whose CRC holds. False for anything else.
bool UnpackBlockZip(const uint8_t* archive, size_t archive_length, uint8_t* out, uint32_t plain_length);

}  // namespace ztp2p
