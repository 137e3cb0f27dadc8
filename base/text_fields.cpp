#include "base/text_fields.h"

#include <optional>

#include "base/text_numbers.h"

bool TextFieldScanner::Note(bool read) {
  if (read)
    ++count_;
  else
    failed_ = true;
  return read;
}

bool TextFieldScanner::Unsigned(int base, uint64_t* out) {
  if (failed_) return false;
  const std::optional<uint64_t> value = ScanUnsigned(rest_, base);
  if (value) *out = *value;
  return Note(value.has_value());
}

bool TextFieldScanner::Int32(int32_t* out) {
  uint64_t value = 0;
  if (!Unsigned(10, &value)) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

bool TextFieldScanner::Uint32(uint32_t* out) {
  uint64_t value = 0;
  if (!Unsigned(10, &value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool TextFieldScanner::Hex32(uint32_t* out) {
  uint64_t value = 0;
  if (!Unsigned(16, &value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool TextFieldScanner::Int64(int64_t* out) {
  if (failed_) return false;
  const std::optional<int64_t> value = ScanSigned(rest_);
  if (value) *out = *value;
  return Note(value.has_value());
}

bool TextFieldScanner::Hex64(uint64_t* out) { return Unsigned(16, out); }

bool TextFieldScanner::Word(size_t max, std::string_view* out) {
  if (failed_) return false;
  size_t start = 0;
  while (start < rest_.size() && IsScanBlank(rest_[start])) ++start;
  size_t end = start;
  while (end < rest_.size() && end - start < max && !IsScanBlank(rest_[end])) ++end;
  if (end == start) return Note(false);
  *out = rest_.substr(start, end - start);
  rest_.remove_prefix(end);
  return Note(true);
}
