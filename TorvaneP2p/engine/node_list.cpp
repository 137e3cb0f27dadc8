#include "TorvaneP2p/engine/node_list.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/list_keys.h"

namespace {

constexpr size_t kNodeTextChars = 800;
constexpr int32_t kReserveStep = 128;
constexpr int32_t kReserveSpare = 256;

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string Name(const TorvaneNodeDataClass& n) { return FieldText(n.advance.user_name, sizeof n.advance.user_name); }
std::string Country(const TorvaneNodeDataClass& n) { return FieldText(n.advance.country, sizeof n.advance.country); }
std::string Tag(const TorvaneNodeDataClass& n) {
  return FieldText(n.advance.product_tag, sizeof n.advance.product_tag);
}
uint8_t NodeType(const TorvaneNodeDataClass& n) { return n.basic.attribute[3]; }
uint8_t Bandwidth(const TorvaneNodeDataClass& n) { return n.basic.attribute[0]; }
uint8_t Hobby(const TorvaneNodeDataClass& n, size_t i) { return n.basic.attribute[4 + i]; }
uint16_t Version(const TorvaneNodeDataClass& n) { return static_cast<uint16_t>(n.basic.protocol_version); }
int64_t UserId(const TorvaneNodeDataClass& n) { return static_cast<int64_t>(n.advance.user_id); }

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

int CompareColumn(const TorvaneNodeDataClass& a, const TorvaneNodeDataClass& b, uint32_t column) {
  switch (column) {
    case 0:
    case 4:
      return Name(a).compare(Name(b));
    case 1:
      return CompareKey(static_cast<int32_t>(a.session_id), static_cast<int32_t>(b.session_id));
    case 2:
      return CompareKey(a.check_word, b.check_word);
    case 3:
      return CompareKey(NodeType(a), NodeType(b));
    case 5:
      return CompareKey(static_cast<int64_t>(a.advance.share_size), static_cast<int64_t>(b.advance.share_size));
    case 6:
    case 7:
      return CompareKey(Hobby(a, 0), Hobby(b, 0));
    case 8:
      return CompareKey(a.advance.port_channel_count, b.advance.port_channel_count);
    case 9:
      return CompareKey(Bandwidth(a), Bandwidth(b));
    case 10:
      return CompareKey(Version(a), Version(b));
    case 11:
      return Country(a).compare(Country(b));
    case 12:
      return Tag(a).compare(Tag(b));
    case 13:
      return CompareKey(UserId(a), UserId(b));
    default:
      return CompareKey(a.advance.load, b.advance.load);
  }
}

}  // namespace

std::vector<TorvaneNodeDataClass> SnapshotNodes(ClientCore& core) {
  std::vector<TorvaneNodeDataClass> nodes;
  const int32_t active = core.GetActiveNodeNum();
  nodes.reserve(static_cast<size_t>(active / kReserveStep * kReserveStep + kReserveSpare));
  const int32_t channels = core.GetMaxPortChannelNum();
  for (int32_t i = 0; i < channels; ++i) {
    int32_t basic_session = 0, advance_session = 0;
    uint16_t check_word = 0;
    if (core.TryGetAppNodeBasicStruct(i, 1, &basic_session) == nullptr) continue;
    if (core.TryGetAppNodeAdvanceStruct(i, &advance_session, &check_word) == nullptr) continue;
    if (basic_session != advance_session) continue;
    // The message thread writes the blocks under this lock.
    if (!core.TryLockChannelData(i, 1, basic_session, check_word)) continue;
    TorvaneNodeDataClass node;
    node.channel = i;
    node.session_id = static_cast<uint32_t>(basic_session);
    node.check_word = check_word;
    int32_t session = 0;
    const AppNodeBasicStruct* basic = core.TryGetAppNodeBasicStruct(i, 1, &session);
    const AppNodeAdvanceStruct* advance = core.TryGetAppNodeAdvanceStruct(i, &session, &check_word);
    const bool copied = basic != nullptr && advance != nullptr && AppLoginOk(*basic);
    if (copied) {
      std::memcpy(&node.basic, basic, sizeof node.basic);
      std::memcpy(&node.advance, advance, sizeof node.advance);
    }
    core.TryUnlockChannelData(i, 1);
    if (copied && core.IsSessionStillActive(i, 1, basic_session, node.check_word)) nodes.push_back(node);
  }
  return nodes;
}

std::string NodeShareSizeText(int64_t size) {
  const float value = static_cast<float>(size);
  if (size > 1073741823) return Printf("%.2fGB", static_cast<double>(value / 1073741824.0f));
  if (size > 1048575) return Printf("%.2fMB", static_cast<double>(value / 1048576.0f));
  return Printf("%.2fKB", static_cast<double>(value / 1024.0f));
}

int NodeRowImage(const TorvaneNodeDataClass& node) {
  if (UserId(node) >= 0) return kNodeImageUser;
  return NodeType(node) == 1 ? kNodeImageServer : kNodeImageGuest;
}

std::array<std::string, kNodeListColumns> NodeRowTexts(const TorvaneNodeDataClass& n, int row,
                                                       const HobbyTable& hobbies, bool private_mode) {
  std::array<std::string, kNodeListColumns> texts;
  texts[0] = std::to_string(row);
  texts[1] = std::to_string(static_cast<int32_t>(n.session_id));
  texts[2] = std::to_string(n.check_word);
  texts[3] = NodeType(n) != 0 ? "Server" : "PC";
  const std::string name = Name(n);
  if (name.empty()) return texts;
  texts[4] = CutToUtf16Units(name, kNodeTextChars);
  texts[5] = NodeShareSizeText(static_cast<int64_t>(n.advance.share_size));
  texts[6] = private_mode ? "Private mode" : "Open mode";
  texts[7] = Printf("%u:%s %u:%s %u:%s", Hobby(n, 0), hobbies[Hobby(n, 0)].c_str(), Hobby(n, 1),
                    hobbies[Hobby(n, 1)].c_str(), Hobby(n, 2), hobbies[Hobby(n, 2)].c_str());
  texts[8] = std::to_string(n.channel);
  texts[9] = Printf("%uMbps", static_cast<unsigned>(Bandwidth(n)));
  texts[10] = Printf("%u.%02u", static_cast<unsigned>(Version(n) / 100), static_cast<unsigned>(Version(n) % 100));
  texts[11] = CutToUtf16Units(Country(n), kNodeTextChars);
  texts[12] = std::string("-");  // not the literal: a false -Wrestrict of GCC 12
  texts[13] = std::to_string(UserId(n));
  texts[14] = Printf("%u : %u", n.advance.load, n.advance.port_channel_count);
  return texts;
}

std::string NodeDetailText(const std::array<std::string, kNodeListColumns>& c) {
  return " Node serial=" + c[1] + "\r\n Unicode=" + c[2] + "\r\n Type=" + c[3] + "\r\n Node name=" + c[4] +
         "\r\n Share size=" + c[5] + "\r\n Resource class=" + c[7] + "\r\n Channel=" + c[8] + "\r\n Net type=" + c[9] +
         "\r\n Soft version=" + c[10] + "\r\n Country=" + c[11] + "\r\n Node num=" + c[14];
}

bool CompareNodeData(const TorvaneNodeDataClass& a, const TorvaneNodeDataClass& b, uint32_t column) {
  return CompareColumn(a, b, column) < 0;
}

int TorvaneClientState::FillNodeList() {
  if (!core || !started) return 0;
  nodes = SnapshotNodes(*core);
  return static_cast<int>(nodes.size());
}

void TorvaneClientState::SortNodeList(uint32_t column) {
  sort_state.column = column;
  sort_state.descending = sort_state.descending ? 0 : 1;
  const bool descending = sort_state.descending != 0;
  std::stable_sort(nodes.begin(), nodes.end(), [&](const TorvaneNodeDataClass& a, const TorvaneNodeDataClass& b) {
    return descending ? CompareNodeData(b, a, column) : CompareNodeData(a, b, column);
  });
}

void TorvaneClientState::SortResultList(uint32_t column) {
  sort_state.column = column;
  sort_state.descending = sort_state.descending ? 0 : 1;
  results.Sort(column, sort_state.descending != 0);
}
