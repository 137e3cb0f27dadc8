// Files and links together: hash a file, write its ".zt" hash file and its
// Zt link, and check a file on disk against a link, from its name and size
// up to every block hashed again. The file name is the part of the path
// after its last '/' (or '\', which the file layer also takes as a
// separator). Link buffers hold kZtLinkBufferBytes.
#pragma once

#include <cstdint>
#include <vector>

#include "transfer_formats/zt_types.h"

namespace ztp2p {

// Hashes the file with one worker and copies as many block hashes as
// `capacity` holds.
bool MakeFileCrcHash(const char* path, uint64_t* hashes, uint32_t capacity, uint32_t* block_size,
                     int64_t* file_size);

// Hashes the file, writes "<path>.zt" and, when `link` is given, the Zt link
// in UTF-8 (or a refusal text). True once the hash file is written.
bool MakeLocalFileForZtWithZtlAndProcess(const char* path, char* link, int workers, uint32_t* block_count,
                                         int32_t* progress, uint8_t* abort);
// The same for a full path, with the quick hash first and the link in
// Base64 when `encode` is set.
bool DirectMakeZtFromFile(const char* path, char* link, int64_t* file_size, uint32_t* block_count,
                          int32_t* progress, uint8_t* abort, int workers, bool encode);
// The link from the file's quick hash and its existing hash file, without
// hashing the blocks. True when the link was made.
bool TryGetUrlDirectFromZtFile(const char* path, char* link, bool encode);

// Each check adds to the one before: name and size; quick hash; the total
// hash in "<path>.zt"; every block hashed again.
bool CheckZtUrlWithFilesize(const char* path, const char* link);
bool CheckZtUrlWithQuickhash(const char* path, const char* link);
bool CheckZtUrlWithAllhash(const char* path, const char* link);
bool CheckZtUrlWithReHashFile(const char* path, const char* link, int workers, uint8_t* abort);

// Hashes every block of the file again: true when it has `size` bytes and
// `total` as its total hash. `list` (may be null) gets the block hashes.
bool FileHasTotalHash(const char* path, int64_t size, const ZtHash3& total, std::vector<uint64_t>* list);

}  // namespace ztp2p
