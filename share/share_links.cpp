#include "share/share_links.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "transfer_formats/zt_link.h"
#include "base/KX_JfileUrlClass.h"
#include "base/byte_order.h"
#include "base/file_helpers.h"

namespace {

// The sampled form reads three stretches of the file. Each folds into its
// own accumulator; the sum of all bytes read runs on through the three.
constexpr int64_t kFirstSampleBytes = 37888;
constexpr int64_t kTailSampleBytes = 38912;
constexpr int64_t kTailSampleEndGap = 1;  // the last byte is never read
constexpr int64_t kMiddleSampleBytesLarge = 41984;
constexpr int64_t kMiddleSampleBytesSmall = 31744;
constexpr int64_t kMiddleSampleLargeAbove = 90112;
constexpr int kWholeFileCycle = 13;
constexpr int kSampleCycle = 5;
constexpr int kWholeFileSumModulus = 252;
constexpr int kSampleSumModulus = 251;
constexpr uint64_t kEmptyWord1 = 1;
constexpr uint64_t kEmptyWord2 = 2;
constexpr size_t kZtRebuildNameBytes = 512;
constexpr size_t kZtRebuildLinkBytes = 3000;
constexpr size_t kMinRebuiltZtLinkBytes = 11;

using Accumulator = std::array<uint8_t, 8>;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

void Fold(uint8_t& x, uint8_t b) { x = static_cast<uint8_t>(~(x ^ b)); }

uint64_t WordOf(const Accumulator& a) { return LoadLe64(a.data()); }

uint8_t LowByteOfRemainder(int32_t sum, int modulus) { return static_cast<uint8_t>(sum % modulus); }

// One stretch of the sampled form: a cycle of five positions, an extra fold
// into byte 5 every `extra_every` bytes, every byte into byte 6, and the
// running sum's remainder into byte 7.
void FoldSample(std::span<const uint8_t> bytes, int extra_every, Accumulator& acc, int32_t& sum) {
  int p = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    Fold(acc[p], b);
    p = (p + 1) % kSampleCycle;
    if (i % extra_every == 1) Fold(acc[5], b);
    Fold(acc[6], b);
    sum += static_cast<int8_t>(b);
  }
  acc[7] = LowByteOfRemainder(sum, kSampleSumModulus);
}

bool ReadAt(FILE* file, int64_t offset, size_t length, std::vector<uint8_t>& buffer) {
  buffer.resize(length);
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buffer.data(), 1, length, file) == length;
}

bool SampledWords(FILE* file, int64_t size, uint64_t* word1, uint64_t* word2) {
  const int64_t a = size % 1024;
  const int64_t middle_bytes = (size > kMiddleSampleLargeAbove ? kMiddleSampleBytesLarge : kMiddleSampleBytesSmall) + a;
  Accumulator first{}, tail{}, middle{};
  int32_t sum = 0;
  std::vector<uint8_t> buffer;
  buffer.reserve(kJfileWholeFileBytes);
  if (!ReadAt(file, 0, static_cast<size_t>(kFirstSampleBytes + a), buffer)) return false;
  FoldSample(buffer, 7, first, sum);
  if (!ReadAt(file, size - kTailSampleBytes - kTailSampleEndGap, kTailSampleBytes, buffer)) return false;
  FoldSample(buffer, 11, tail, sum);
  if (!ReadAt(file, size / 2 - a, static_cast<size_t>(middle_bytes), buffer)) return false;
  FoldSample(buffer, 9, middle, sum);
  const uint64_t w1 = WordOf(first) ^ WordOf(middle);
  const uint64_t w2 = WordOf(tail) ^ WordOf(middle);
  *word1 = w1 == 0 ? kEmptyWord1 : w1;
  *word2 = w2 == 0 ? kEmptyWord2 : w2;
  return true;
}

}  // namespace

void JfileQuickHashOfSmallFile(std::span<const uint8_t> bytes, uint64_t* word1, uint64_t* word2) {
  // A cycle of 13 positions: eight into B, five into A[0..4].
  Accumulator a{}, b{};
  int32_t sum = 0;
  int p = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t byte = bytes[i];
    Fold(p < 8 ? b[p] : a[p - 8], byte);
    p = (p + 1) % kWholeFileCycle;
    Fold(a[5], byte);
    if (i % 17 == 0) Fold(a[6], byte);
    sum += static_cast<int8_t>(byte);
  }
  a[7] = LowByteOfRemainder(sum, kWholeFileSumModulus);
  const uint64_t w1 = WordOf(b);
  const uint64_t w2 = WordOf(a);
  *word1 = w1 == 0 ? kEmptyWord1 : w1;
  *word2 = w2 == 0 ? kEmptyWord2 : w2;
}

bool ComputeJfileQuickHash(const char* path, int64_t* size, int64_t* modified, uint64_t* word1, uint64_t* word2) {
  if (path == nullptr || std::strlen(path) > kMaxPathBytes) return false;
  std::unique_ptr<FILE, FileCloser> file(OpenFileUtf8ReadBinary(path));
  if (!file) return false;
  uint64_t length = 0;
  int64_t mtime = 0;
  if (!StatOpenFile(file.get(), &length, &mtime)) return false;
  const int64_t file_size = static_cast<int64_t>(length);
  uint64_t w1 = 0, w2 = 0;
  if (file_size <= kJfileWholeFileBytes) {
    std::vector<uint8_t> buffer;
    if (!ReadAt(file.get(), 0, static_cast<size_t>(file_size), buffer)) return false;
    JfileQuickHashOfSmallFile(buffer, &w1, &w2);
  } else if (!SampledWords(file.get(), file_size, &w1, &w2)) {
    return false;
  }
  if (size) *size = file_size;
  if (modified) *modified = mtime;
  if (word1) *word1 = w1;
  if (word2) *word2 = w2;
  return true;
}

bool ComputeJfileQuickHash(const char* path, JfileQuickHash& out) {
  return ComputeJfileQuickHash(path, &out.size, &out.modified, &out.word1, &out.word2);
}

bool RebuildZtLink(const char* link, std::string& out) {
  out.clear();
  if (link == nullptr) return false;
  char name[kZtRebuildNameBytes] = {};
  int64_t size = 0;
  ztp2p::ZtHash3 quick{}, total{};
  if (!ztp2p::SplitZtlText(link, name, &size, nullptr, &quick, &total, nullptr)) return false;
  char text[kZtRebuildLinkBytes] = {};
  const int length = ztp2p::MakeZtlText(name, size, 0, quick, total, 0, true, text, sizeof text, true, true);
  out.assign(text, length > 0 ? static_cast<size_t>(length) : 0);
  if (out.size() >= kMinRebuiltZtLinkBytes) return true;
  out.clear();  // a failed rebuild leaves nothing that could be taken for a link
  return false;
}

bool RebuildJfileLink(const char* link, std::string& out) {
  out.clear();
  if (link == nullptr) return false;
  const KX_JfileUrlClass jfile;
  std::string name;
  uint64_t size = 0, hash1 = 0, hash2 = 0, extra = 0;
  if (!jfile.ParseUrl(link, name, &size, &hash1, &hash2, &extra)) return false;
  return jfile.MakeUrl(name.c_str(), size, hash1, hash2, true, out);
}
