#include "TorvaneP2p/data/CLineDb.h"

#include <cstring>

#include "base/file_helpers.h"
#include "base/text_numbers.h"

namespace {

constexpr char kMarker = '+';
constexpr size_t kChecksumDigits = 16;

std::string_view CutAtLineEnd(std::string_view line) {
  const size_t end = line.find_first_of("\r\n");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

std::string_view WithoutLeadingBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

}  // namespace

CLineDb::~CLineDb() { Close(); }

uint64_t CLineDb::Checksum(std::string_view payload) {
  const uint64_t length = payload.size();
  uint8_t fold_a = static_cast<uint8_t>(length);
  uint8_t fold_b = static_cast<uint8_t>(length >> 48);
  uint32_t sum = 0;
  for (char c : payload) {
    const uint8_t byte = static_cast<uint8_t>(c);
    fold_a = static_cast<uint8_t>(~(fold_a ^ byte));
    fold_b = static_cast<uint8_t>(~(fold_b ^ byte));
    sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
  }
  constexpr uint64_t kMiddleBits = 0x0000FFFFFFFFFF00ULL;  // bits 8..47 of the length
  const uint64_t result = static_cast<uint64_t>(fold_a) | (length & kMiddleBits) |
                          (static_cast<uint64_t>(fold_b) << 48) | (static_cast<uint64_t>(sum % 255) << 56);
  return result == 0 ? ~uint64_t{0} : result;
}

std::optional<std::string> CLineDb::EncodeRecord(const std::vector<std::string>& fields) {
  std::string payload;
  for (const std::string& field : fields) {
    if (field.find(kSeparator) != std::string::npos || field.find_first_of("\r\n") != std::string::npos) {
      return std::nullopt;
    }
    payload += field.empty() ? std::string_view(" ") : std::string_view(field);
    payload += kSeparator;
    if (payload.size() >= kPayloadLimit) return std::nullopt;
  }
  char digits[kChecksumDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(Checksum(payload)));
  std::string line;
  line.reserve(1 + kChecksumDigits + payload.size());
  line += kMarker;
  line += digits;
  line += payload;
  return line;
}

int CLineDb::DecodeLine(std::string_view line, std::vector<std::string>& fields) {
  line = CutAtLineEnd(line);
  if (line.size() < kMinLineBytes || line[0] != kMarker) return -1;
  uint64_t stored = 0;
  if (!ParseDigits(line.substr(1, kChecksumDigits), 16, kChecksumDigits, &stored)) return -1;
  std::string_view payload = line.substr(kPayloadOffset);
  if (stored != Checksum(payload)) return -1;
  int count = 0;
  constexpr size_t kSeparatorLength = sizeof(kSeparator) - 1;
  while (!payload.empty()) {
    const size_t end = payload.find(kSeparator);
    if (end == std::string_view::npos) break;
    fields.emplace_back(WithoutLeadingBlanks(payload.substr(0, end)));
    ++count;
    payload.remove_prefix(end + kSeparatorLength);
  }
  return count;
}

bool CLineDb::OpenWrite(const std::string& path) {
  Close();
  writer_ = std::make_unique<AtomicFileWriter>(path);
  if (writer_->Open()) return true;
  writer_.reset();
  return false;
}

bool CLineDb::WriteRecord(const std::vector<std::string>& fields) {
  if (!writer_) return false;
  const std::optional<std::string> line = EncodeRecord(fields);
  if (!line) return false;
  return writer_->Write(*line) && writer_->Write(kTextLineEnd);
}

bool CLineDb::Commit() {
  if (!writer_) return false;
  const bool committed = writer_->Commit();
  writer_.reset();
  return committed;
}

bool CLineDb::OpenRead(const std::string& path) {
  Close();
  read_file_ = OpenFileUtf8(path.c_str(), "rt");
  owns_read_file_ = read_file_ != nullptr;
  return read_file_ != nullptr;
}

void CLineDb::AttachRead(FILE* file) {
  Close();
  read_file_ = file;
  owns_read_file_ = false;
}

int CLineDb::ReadRecord(std::vector<std::string>& fields) {
  if (read_file_ == nullptr) return -1;
  std::vector<char> buffer(kLineBufferBytes);
  while (std::fgets(buffer.data(), static_cast<int>(kReadLimit + 1), read_file_) != nullptr) {
    const int count = DecodeLine(std::string_view(buffer.data()), fields);
    if (count >= 0) return count;
  }
  return -1;
}

void CLineDb::Close() {
  if (read_file_ != nullptr && owns_read_file_) std::fclose(read_file_);
  read_file_ = nullptr;
  owns_read_file_ = false;
  writer_.reset();
}
