// The task files beside a shared or downloading file: the hash file
// (path + ".zt": size, quick hash, total hash and every block hash) and the
// progress file (path + ".zc$": which blocks are on disk). Both layouts are
// fixed to the byte, little-endian, and travel between machines.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transfer_formats/zt_types.h"

namespace ztp2p {

inline constexpr uint64_t kZtProgressSignature = 0x77C000B8;
inline constexpr uint64_t kZtHashFileFormat = 1;
inline constexpr size_t kZtHashFileHeaderWords = 10;
inline constexpr size_t kZtProgressHeaderBytes = 96;

// Bytes of each file for a file of `size` bytes.
uint64_t ZtHashFileLength(int64_t size);
uint64_t ZtProgressFileLength(int64_t size);

// Hash file layout: check word A = 0, size, quick hash, total hash, format
// word 1, check word B, the block hashes, the XOR of all preceding words.
std::vector<uint8_t> EncodeZtHashFile(int64_t size, const ZtHash3& quick, const ZtHash3& total,
                                      std::span<const uint64_t> hashes, uint64_t check_b);
// Checks a hash file's bytes against the given size and quick hash. Outputs
// may be null; `size_matched` tells whether the stored size was the given
// one; `list` gets the block hashes appended once every check passed.
bool DecodeZtHashFile(std::span<const uint8_t> bytes, int64_t size, const ZtHash3& quick, ZtHash3* total,
                      std::vector<uint64_t>* list, bool* size_matched, uint64_t* check_a);

// How a whole-file write ended.
enum class ZtFileWrite { kWritten, kNotMade, kNotWritten };
// Writes `bytes` as the whole file at `path`. A file that cannot be written
// whole (a full disk shows at the flush or the close) is removed, since
// every reader refuses a short one; `error` gets the system's reason.
ZtFileWrite WriteWholeZtFile(const char* path, std::span<const uint8_t> bytes, int* error);

// `path` must contain ".zt"; one block hash per block of `size`.
bool WriteZtHashFile(const char* path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                     std::span<const uint64_t> hashes);
// ".zt" is appended to a path that does not end in it (any letter case).
bool ReadZtHashFile(const char* path, int64_t size, const ZtHash3& quick, ZtHash3* total,
                    std::vector<uint64_t>* list, bool* size_matched, uint64_t* check_a);

// Check words C and D of a progress file over its ten header words and
// block values.
void ZtProgressCheckWords(const uint64_t header[kZtHashFileHeaderWords], std::span<const int32_t> values,
                          uint64_t* check_c, uint64_t* check_d);
std::vector<uint8_t> EncodeZtProgressFile(int64_t size, const ZtHash3& quick, const ZtHash3& total,
                                          std::span<const int32_t> values);
// Checks a progress file's bytes; the block values are copied into `values`
// (at least one per block) before the check words are compared.
bool DecodeZtProgressFile(std::span<const uint8_t> bytes, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                          std::span<int32_t> values);

// ".zc$" is appended to a path that does not end in it (any letter case).
// The new file is written beside the old one, put on disk and renamed over
// it, so a crash leaves either the old progress or the new, never a mix.
bool WriteZtProgressFile(const char* path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                         std::span<const int32_t> values);
bool ReadZtProgressFile(const char* path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                        std::span<int32_t> values);

// ReadZtHashFile without the list.
bool LoadHashListFromFile(const char* path, int64_t size, const ZtHash3& quick, ZtHash3* total, bool* size_matched);
// ReadZtHashFile; on success copies as many block hashes as `capacity` holds.
bool DirectLoadAllHashFormHashfile(const char* path, int64_t size, const ZtHash3& quick, uint64_t* hashes,
                                   uint32_t capacity, ZtHash3* total, bool* size_matched);
// ReadZtProgressFile; on success `finished` gets the number of blocks on disk.
bool DirectGetFinishedBlockNumFromCfgFile(const char* path, int64_t size, const ZtHash3& quick,
                                          const ZtHash3& total, uint32_t* finished);

}  // namespace ztp2p
