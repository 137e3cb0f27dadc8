#include "Ztp2p/zt_task_files.h"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "Ztp2p/Gx_File64.h"
#include "base/byte_order.h"
#include "Ztp2p/zt_hash.h"
#include "base/file_helpers.h"
#include "platform/paths.h"

namespace ztp2p {
namespace {

constexpr size_t kWord = 8;
constexpr size_t kHashFileExtraWords = 11;  // header words, then the XOR word
constexpr size_t kValueBytes = 4;
constexpr char kTempSuffix[] = ".tmp";

// Offsets of the hash file's header words.
enum HashFileWord : size_t {
  kCheckA = 0,
  kSize = 1,
  kQuick = 2,
  kTotal = 5,
  kFormat = 8,
  kCheckB = 9,
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::string WithExtension(const char* path, std::string_view ext) {
  std::string full(path);
  if (!EndsWithNoCase(full, ext)) full += ext;
  return full;
}

bool ReadWholeFile(FILE* file, uint64_t expected_length, std::vector<uint8_t>& bytes) {
  uint64_t length = 0;
  if (!StatOpenFile(file, &length, nullptr) || length != expected_length) return false;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

ZtHash3 LoadHash(const uint8_t* p) {
  return ZtHash3{{LoadLe64(p), LoadLe64(p + kWord), LoadLe64(p + 2 * kWord)}};
}

void StoreHash(uint8_t* p, const ZtHash3& h) {
  for (int i = 0; i < 3; ++i) StoreLe64(p + i * kWord, h.word[i]);
}

void ProgressHeader(int64_t size, const ZtHash3& quick, const ZtHash3& total,
                    uint64_t header[kZtHashFileHeaderWords]) {
  header[0] = kZtProgressSignature;
  header[1] = static_cast<uint64_t>(size);
  for (int i = 0; i < 3; ++i) {
    header[2 + i] = quick.word[i];
    header[5 + i] = total.word[i];
  }
  header[8] = 0;
  header[9] = 0;
}

// Makes a finished rename survive a power cut.
void SyncDirectoryOf(const std::string& native_path) {
  const size_t slash = native_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : native_path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

uint64_t ZtHashFileLength(int64_t size) { return (ZtBlockCount(size) + kHashFileExtraWords) * kWord; }

uint64_t ZtProgressFileLength(int64_t size) { return kZtProgressHeaderBytes + ZtBlockCount(size) * kValueBytes; }

std::vector<uint8_t> EncodeZtHashFile(int64_t size, const ZtHash3& quick, const ZtHash3& total,
                                      std::span<const uint64_t> hashes, uint64_t check_b) {
  std::vector<uint8_t> bytes((hashes.size() + kHashFileExtraWords) * kWord);
  uint8_t* p = bytes.data();
  StoreLe64(p + kCheckA * kWord, 0);
  StoreLe64(p + kSize * kWord, static_cast<uint64_t>(size));
  StoreHash(p + kQuick * kWord, quick);
  StoreHash(p + kTotal * kWord, total);
  StoreLe64(p + kFormat * kWord, kZtHashFileFormat);
  StoreLe64(p + kCheckB * kWord, check_b);
  for (size_t i = 0; i < hashes.size(); ++i) StoreLe64(p + (kZtHashFileHeaderWords + i) * kWord, hashes[i]);
  const size_t xor_index = kZtHashFileHeaderWords + hashes.size();
  uint64_t x = 0;
  for (size_t i = 0; i < xor_index; ++i) x ^= LoadLe64(p + i * kWord);
  StoreLe64(p + xor_index * kWord, x);
  return bytes;
}

bool DecodeZtHashFile(std::span<const uint8_t> bytes, int64_t size, const ZtHash3& quick, ZtHash3* total,
                      std::vector<uint64_t>* list, bool* size_matched, uint64_t* check_a) {
  if (size_matched) *size_matched = false;
  const uint64_t n = ZtBlockCount(size);
  if (n > UINT32_MAX || bytes.size() != ZtHashFileLength(size)) return false;
  const uint8_t* p = bytes.data();
  if (static_cast<int64_t>(LoadLe64(p + kSize * kWord)) != size) return false;
  if (size_matched) *size_matched = true;
  if (LoadHash(p + kQuick * kWord) != quick) return false;
  const ZtHash3 stored_total = LoadHash(p + kTotal * kWord);
  const uint64_t stored_check_a = LoadLe64(p + kCheckA * kWord);
  if (total) *total = stored_total;
  if (check_a) *check_a = stored_check_a;

  std::vector<uint64_t> hashes(n);
  for (uint64_t i = 0; i < n; ++i) hashes[i] = LoadLe64(p + (kZtHashFileHeaderWords + i) * kWord);
  ZtHash3 computed{};
  uint64_t fold = 0;
  ZtTotalHashOfList(hashes, &computed, &fold);
  if (stored_check_a != 0 && stored_check_a != fold) return false;
  if (stored_total != computed) return false;
  if (LoadLe64(p + kFormat * kWord) == 0) return false;
  const size_t xor_index = kZtHashFileHeaderWords + n;
  uint64_t x = 0;
  for (size_t i = 0; i < xor_index; ++i) x ^= LoadLe64(p + i * kWord);
  if (x != LoadLe64(p + xor_index * kWord)) return false;
  if (list) list->insert(list->end(), hashes.begin(), hashes.end());
  return true;
}

ZtFileWrite WriteWholeZtFile(const char* path, std::span<const uint8_t> bytes, int* error) {
  FILE* file = OpenFileUtf8(path, "wb");
  if (file == nullptr) {
    *error = errno;
    return ZtFileWrite::kNotMade;
  }
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
  *error = written ? 0 : errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    *error = errno;
  }
  if (written) return ZtFileWrite::kWritten;
  DeleteFileUtf8(path);
  return ZtFileWrite::kNotWritten;
}

bool WriteZtHashFile(const char* path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                     std::span<const uint64_t> hashes) {
  if (path == nullptr || std::strstr(path, kZtHashExt) == nullptr || std::strlen(path) > kZtMaxPathBytes) {
    return false;
  }
  if (hashes.size() != ZtBlockCount(size)) return false;
  int error = 0;
  const bool written = WriteWholeZtFile(path, EncodeZtHashFile(size, quick, total, hashes, 0), &error) ==
                       ZtFileWrite::kWritten;
  // errno keeps the reason for the caller.
  if (!written) errno = error;
  return written;
}

bool ReadZtHashFile(const char* path, int64_t size, const ZtHash3& quick, ZtHash3* total,
                    std::vector<uint64_t>* list, bool* size_matched, uint64_t* check_a) {
  if (path == nullptr) return false;
  const std::string full = WithExtension(path, kZtHashExt);
  if (size_matched) *size_matched = false;
  if (full.size() > kZtMaxPathBytes) return false;
  std::unique_ptr<FILE, FileCloser> file(OpenFileUtf8(full.c_str(), "rb"));
  if (!file) return false;
  if (list) list->clear();
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(file.get(), ZtHashFileLength(size), bytes)) return false;
  return DecodeZtHashFile(bytes, size, quick, total, list, size_matched, check_a);
}

void ZtProgressCheckWords(const uint64_t header[kZtHashFileHeaderWords], std::span<const int32_t> values,
                          uint64_t* check_c, uint64_t* check_d) {
  const uint64_t x = ~(header[0] ^ header[2] ^ header[4] ^ header[6] ^ header[8]);
  const uint64_t y = ~(header[1] ^ header[3] ^ header[5] ^ header[7] ^ header[9]);
  uint32_t d[4] = {static_cast<uint32_t>(x), static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(y),
                   static_cast<uint32_t>(y >> 32)};
  uint32_t sum = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    const uint32_t v = static_cast<uint32_t>(values[j]);
    d[j % 3] = ~(d[j % 3] ^ v);
    sum += v;
  }
  d[3] = sum;
  uint64_t c = ~(static_cast<uint64_t>(d[1]) << 32 | d[0]);
  uint64_t dd = ~(static_cast<uint64_t>(d[3]) << 32 | d[2]);
  *check_c = c == 0 ? 1 : c;
  *check_d = dd == 0 ? 1 : dd;
}

std::vector<uint8_t> EncodeZtProgressFile(int64_t size, const ZtHash3& quick, const ZtHash3& total,
                                          std::span<const int32_t> values) {
  uint64_t header[kZtHashFileHeaderWords];
  ProgressHeader(size, quick, total, header);
  uint64_t c = 0, d = 0;
  ZtProgressCheckWords(header, values, &c, &d);
  std::vector<uint8_t> bytes(kZtProgressHeaderBytes + values.size() * kValueBytes);
  uint8_t* p = bytes.data();
  for (size_t i = 0; i < kZtHashFileHeaderWords; ++i) StoreLe64(p + i * kWord, header[i]);
  StoreLe64(p + 10 * kWord, c);
  StoreLe64(p + 11 * kWord, d);
  for (size_t j = 0; j < values.size(); ++j) {
    StoreLe32(p + kZtProgressHeaderBytes + j * kValueBytes, static_cast<uint32_t>(values[j]));
  }
  return bytes;
}

bool DecodeZtProgressFile(std::span<const uint8_t> bytes, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                          std::span<int32_t> values) {
  const uint64_t n = ZtBlockCount(size);
  if (bytes.size() != ZtProgressFileLength(size) || values.size() < n) return false;
  const uint8_t* p = bytes.data();
  uint64_t header[kZtHashFileHeaderWords];
  for (size_t i = 0; i < kZtHashFileHeaderWords; ++i) header[i] = LoadLe64(p + i * kWord);
  if (header[0] != kZtProgressSignature || static_cast<int64_t>(header[1]) != size) return false;
  if (LoadHash(p + 2 * kWord) != quick || LoadHash(p + 5 * kWord) != total) return false;
  for (uint64_t j = 0; j < n; ++j) {
    values[j] = static_cast<int32_t>(LoadLe32(p + kZtProgressHeaderBytes + j * kValueBytes));
  }
  uint64_t c = 0, d = 0;
  ZtProgressCheckWords(header, values.first(n), &c, &d);
  return c == LoadLe64(p + 10 * kWord) && d == LoadLe64(p + 11 * kWord);
}

bool WriteZtProgressFile(const char* path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                         std::span<const int32_t> values) {
  if (path == nullptr || values.size() != ZtBlockCount(size)) return false;
  if (values.size() > (INT32_MAX - kZtProgressHeaderBytes) / kValueBytes) return false;
  const std::string full = WithExtension(path, kZtProgressExt);
  const std::string temp = full + kTempSuffix;
  if (temp.size() > kZtMaxPathBytes) return false;
  const std::vector<uint8_t> bytes = EncodeZtProgressFile(size, quick, total, values);
  {
    Gx_File64 file;
    if (!file.Create(temp.c_str())) return false;
    const bool written = file.Write(bytes.data(), kZtProgressHeaderBytes) == static_cast<int32_t>(kZtProgressHeaderBytes) &&
                         file.Write(bytes.data() + kZtProgressHeaderBytes,
                                    static_cast<int32_t>(bytes.size() - kZtProgressHeaderBytes)) ==
                             static_cast<int32_t>(bytes.size() - kZtProgressHeaderBytes) &&
                         file.SyncData();
    if (!written) {
      file.Close();
      DeleteFileUtf8(temp.c_str());
      return false;
    }
  }
  const std::string native_full = ToNativePath(full);
  if (std::rename(ToNativePath(temp).c_str(), native_full.c_str()) != 0) {
    DeleteFileUtf8(temp.c_str());
    return false;
  }
  SyncDirectoryOf(native_full);
  return true;
}

bool ReadZtProgressFile(const char* path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                        std::span<int32_t> values) {
  if (path == nullptr) return false;
  const std::string full = WithExtension(path, kZtProgressExt);
  if (full.size() > kZtMaxPathBytes) return false;
  Gx_File64 file;
  if (!file.OpenRead(full.c_str(), true)) return false;
  const int64_t length = file.GetLength();
  if (length < 0 || static_cast<uint64_t>(length) != ZtProgressFileLength(size)) return false;
  if (ZtBlockCount(size) > (INT32_MAX - kZtProgressHeaderBytes) / kValueBytes) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (file.Read(bytes.data(), static_cast<int32_t>(bytes.size())) != static_cast<int32_t>(bytes.size())) return false;
  return DecodeZtProgressFile(bytes, size, quick, total, values);
}

bool LoadHashListFromFile(const char* path, int64_t size, const ZtHash3& quick, ZtHash3* total, bool* size_matched) {
  return ReadZtHashFile(path, size, quick, total, nullptr, size_matched, nullptr);
}

bool DirectLoadAllHashFormHashfile(const char* path, int64_t size, const ZtHash3& quick, uint64_t* hashes,
                                   uint32_t capacity, ZtHash3* total, bool* size_matched) {
  std::vector<uint64_t> list;
  if (!ReadZtHashFile(path, size, quick, total, &list, size_matched, nullptr)) return false;
  if (hashes != nullptr) {
    const size_t copied = list.size() < capacity ? list.size() : capacity;
    std::memcpy(hashes, list.data(), copied * sizeof(uint64_t));
  }
  return true;
}

bool DirectGetFinishedBlockNumFromCfgFile(const char* path, int64_t size, const ZtHash3& quick,
                                          const ZtHash3& total, uint32_t* finished) {
  if (size <= 0) return false;
  std::vector<int32_t> values;
  try {
    values.assign(ZtBlockCount(size), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!ReadZtProgressFile(path, size, quick, total, values)) return false;
  uint32_t count = 0;
  for (int32_t v : values) count += v != 0 ? 1 : 0;
  if (finished) *finished = count;
  return true;
}

}  // namespace ztp2p
