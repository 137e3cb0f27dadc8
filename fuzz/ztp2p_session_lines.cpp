// Session command and reply lines from a peer, and the hash list that
// follows a hash reply: every reader of the codec. What a reader takes must
// write again and read back to the same line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Ztp2p/ZtSessionCommands.h"

using namespace ztp2p;

namespace {

template <typename Record>
void CheckRoundTrip(std::string_view line) {
  const std::optional<Record> record = Record::Decode(line);
  if (!record) return;
  const std::string once = record->Encode();
  const std::optional<Record> again = Record::Decode(once);
  if (!again || again->Encode() != once) std::abort();
}

void CheckCommand(std::string_view line) {
  const std::optional<ZtCommand> command = DecodeZtCommand(line);
  if (!command) return;
  const std::string once = std::visit([](const auto& r) { return r.Encode(); }, *command);
  const std::optional<ZtCommand> again = DecodeZtCommand(once);
  if (!again || again->index() != command->index()) std::abort();
  if (std::visit([](const auto& r) { return r.Encode(); }, *again) != once) std::abort();
}

void CheckHashList(const uint8_t* data, size_t size) {
  std::vector<uint64_t> hashes(size / kZtHashListEntryBytes);
  const std::span<const uint8_t> bytes(data, hashes.size() * kZtHashListEntryBytes);
  if (!DecodeZtHashList(bytes, hashes)) std::abort();
  std::vector<uint8_t> back(bytes.size());
  if (!EncodeZtHashList(hashes, back) || !std::equal(back.begin(), back.end(), bytes.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kZtMaxCommandBytes) return 0;
  // As a half receives it: the text ends at the first NUL.
  const std::string_view line = ZtReceivedText(data, static_cast<uint32_t>(size));
  const std::string text(line);
  ParseZtSessionVerb(nullptr, text.c_str());
  CheckCommand(line);
  DecodeZtReplyCode(line);
  CheckRoundTrip<ZtReadReply>(line);
  CheckRoundTrip<ZtRefusalReply>(line);
  CheckRoundTrip<ZtCountReply>(line);
  CheckRoundTrip<ZtSwipReply>(line);
  CheckRoundTrip<ZtBitmapReply>(line);
  CheckRoundTrip<ZtQuitReply>(line);
  CheckRoundTrip<ZtUnknownReply>(line);
  CheckHashList(data, size);
  return 0;
}
