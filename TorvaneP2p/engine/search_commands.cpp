// The search commands of the main window: the key-word search (FIND), the
// key search (SFND) and the announcement of the auto-share resource (AWFD),
// each sent to the port sessions by index without choosing nodes. Their
// answers come back as AWFD lines through the message thread.
#include <algorithm>
#include <cstdio>
#include <string>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"

namespace {

constexpr size_t kSearchTextMaxBytes = 1179;
constexpr size_t kKeyMaxChars = 199;
constexpr int32_t kSearchWaitMs = 1;

std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Characters of a UTF-8 text (lead bytes).
size_t Utf8Chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool SendToIndex(ClientCore& core, int32_t index, const std::string& line) {
  return core.SendDataBySessionNum(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()),
                                   index, 1, kSearchWaitMs);
}

}  // namespace

int TorvaneClientState::OnSearch(std::string_view input) {
  if (!core || !started) return -1;
  std::string_view trimmed = TrimBlanks(input);
  const std::string text = trimmed.empty() ? std::string("*") : CutUtf8Bytes(trimmed, kSearchTextMaxBytes);
  if (text.empty()) return -1;
  FindLine find;
  find.type = search_options.resource_type == 2 ? kFindTypeAll : search_options.resource_type;
  find.min_size = search_options.min_size;
  find.max_size = search_options.max_size;
  find.tail = text;
  const std::string line = EncodeFind(find);
  if (line.size() > kPeerLineMaxBuilt) return -1;
  const int32_t channels = core->GetMaxPortChannelNum();
  if (search_options.max_nodes < 1) search_options.max_nodes = channels;
  if (search_options.start_node < 0 || search_options.start_node >= channels) search_options.start_node = 0;
  int sent = 0;
  for (int32_t i = 0; i < channels && sent < search_options.max_nodes; ++i) sent += SendToIndex(*core, i, line) ? 1 : 0;
  AddLogLine("Search: total send search msg to " + std::to_string(sent) + " nodes , key=" + text);
  return sent;
}

int TorvaneClientState::OnKeySearch(std::string_view key_text, int64_t size, int32_t max_sends) {
  if (!started || !core) return -1;
  const size_t chars = Utf8Chars(key_text);
  const std::string key = chars < 1 || chars > kKeyMaxChars ? std::string("*") : CutUtf8Bytes(key_text, kKeyMaxChars);
  if (size <= 0 || key.empty()) return -1;
  const std::string line = EncodeSfnd(SfndLine{size, key});
  int sent = 0;
  for (int32_t i = 0; i < core_settings.MaxPortChannel; ++i) {
    sent += SendToIndex(*core, i, line) ? 1 : 0;
    if (max_sends > 0 && sent >= max_sends) break;
  }
  AddLogLine("Success send " + std::to_string(sent) + " key search commands");
  return sent;
}

int TorvaneClientState::BroadcastAutoShare() {
  if (!auto_share.running || !auto_share.enabled || !started || !core) return 0;
  AwfdLine announce;
  announce.size = auto_share.file.size;
  announce.link = auto_share.file.link;
  const std::string line = EncodeAwfd(announce);
  if (line.size() > kPeerLineMaxBuilt) return 0;
  int sent = 0;
  const int32_t channels = core->GetMaxPortChannelNum();
  for (int32_t i = 0; i < channels; ++i) sent += SendToIndex(*core, i, line) ? 1 : 0;
  AddLogLine("BroadCast auto share resource , total:" + std::to_string(sent) + "\\n");
  return sent;
}
