// The commands of the node tab: a peer line to each chosen node of the last
// snapshot (ping, resources, transfers, all shares, peer list, message),
// a message to every node, and ending sessions. Each line goes to the
// node's port session; the answers come back through the message thread.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kChoosePauseMs = 200;
constexpr uint32_t kPingGapMs = 20;
constexpr int32_t kPingWaitMs = 2;
constexpr int32_t kDumpWaitMs = 2;
constexpr int32_t kLineWaitMs = 1;
constexpr int64_t kDumpRepeatSeconds = 3;
constexpr int64_t kListRepeatSeconds = 2;
constexpr int64_t kBroadcastGapSeconds = 72;
constexpr int kSwapLinesMax = 10;
constexpr size_t kMessageTextMaxBytes = 1389;
constexpr char kRequestDenied[] = "Require denied . try it later";

std::string CountText(const char* format, int count) {
  char text[96];
  std::snprintf(text, sizeof text, format, count);
  return text;
}

// The chosen nodes that exist in the last snapshot.
std::vector<const TorvaneNodeDataClass*> ChosenNodes(const std::vector<TorvaneNodeDataClass>& nodes,
                                                     const std::vector<int>& chosen) {
  std::vector<const TorvaneNodeDataClass*> out;
  for (int index : chosen)
    if (index >= 0 && static_cast<size_t>(index) < nodes.size()) out.push_back(&nodes[static_cast<size_t>(index)]);
  return out;
}

bool SendToNode(ClientCore& core, const TorvaneNodeDataClass& node, const std::string& line, int32_t wait_ms) {
  if (line.empty() || line.size() > kPeerLineMaxBuilt) return false;
  return core.SendDataByDetail2(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()),
                                node.channel, 1, node.check_word, static_cast<int32_t>(node.session_id), wait_ms);
}

int SendToNodes(ClientCore& core, const std::vector<const TorvaneNodeDataClass*>& nodes, const std::string& line,
                int32_t wait_ms) {
  int sent = 0;
  for (const TorvaneNodeDataClass* node : nodes) sent += SendToNode(core, *node, line, wait_ms) ? 1 : 0;
  return sent;
}

// Press and Resource: refused when one of the chosen nodes was the node last
// asked, at most two seconds ago. Otherwise that node (or else the last
// chosen one) becomes the node last asked.
bool ThrottleListRequest(TorvaneClientState& state, const std::vector<int>& chosen) {
  const int64_t now = GetTimeOfDay();
  int remembered = chosen.empty() ? -1 : chosen.back();
  for (int index : chosen) {
    if (index != state.last_asked_node) continue;
    if (now - state.last_node_request_time <= kListRepeatSeconds) return false;
    remembered = index;
    break;
  }
  state.last_asked_node = remembered;
  state.last_node_request_time = now;
  return true;
}

// Press and Resource: the line to every chosen node unless the guard
// refuses, and the count in the log.
void SendListRequest(TorvaneClientState& state, const std::vector<int>& chosen, const std::string& line,
                     const char* result_format) {
  state.command_pause(kChoosePauseMs);
  if (!ThrottleListRequest(state, chosen)) {
    state.AddLogLine(kRequestDenied);
    return;
  }
  const int sent = SendToNodes(*state.core, ChosenNodes(state.nodes, chosen), line, kLineWaitMs);
  state.AddLogLine(CountText(result_format, sent));
}

}  // namespace

void TorvaneClientState::OnPing(const std::vector<int>& chosen) {
  if (!core) return;
  const std::vector<const TorvaneNodeDataClass*> targets = ChosenNodes(nodes, chosen);
  if (targets.empty()) return;
  command_pause(kChoosePauseMs);
  for (const TorvaneNodeDataClass* node : targets) {
    const uint32_t tick = GetTickCount();
    if (!SendToNode(*core, *node, EncodePing(kVerbPing, PingLine{tick}), kPingWaitMs)) continue;
    command_pause(kPingGapMs);
    char text[128];
    std::snprintf(text, sizeof text, "<Ping> Send:%u detail=[%d] %ld %u", tick, node->channel,
                  static_cast<long>(static_cast<int32_t>(node->session_id)), static_cast<unsigned>(node->check_word));
    QueueLogLine(text);
  }
}

void TorvaneClientState::OnDumpResource(const std::vector<int>& chosen) {
  if (!core || !started || chosen.size() != 1) return;
  const std::vector<const TorvaneNodeDataClass*> targets = ChosenNodes(nodes, chosen);
  if (targets.empty()) return;
  const std::string line = EncodeDump(DumpLine{static_cast<int32_t>(core_settings.MyNetType), 0});
  const int64_t now = GetTimeOfDay();
  if (last_asked_node == chosen[0] && now - last_node_request_time <= kDumpRepeatSeconds) {
    AddLogLine(kRequestDenied);
    return;
  }
  last_asked_node = chosen[0];
  last_node_request_time = now;
  command_pause(kChoosePauseMs);
  SendToNode(*core, *targets[0], line, kDumpWaitMs);
}

void TorvaneClientState::OnNodeSwap(const std::vector<int>& chosen) {
  if (!core || !started) return;
  SwapLine swap;
  swap.family = core_settings.NetProtocol == 6 ? kSwapFamilyIpv6 : kSwapFamilyIpv4;
  swap.mode = kSwapModeLogin;
  swap.node_count = core->GetActiveNodeNum();
  swap.port_channels = static_cast<uint32_t>(core_settings.MaxPortChannel);
  const std::string line = EncodeSwap(swap);
  int sent = 0;
  for (const TorvaneNodeDataClass* node : ChosenNodes(nodes, chosen)) {
    if (SendToNode(*core, *node, line, kLineWaitMs)) ++sent;
    if (sent >= kSwapLinesMax) break;
  }
  AddLogLine(CountText("Success send [%d] swap command", sent));
}

void TorvaneClientState::OnNodeDisconnect(const std::vector<int>& chosen) {
  if (!core || !started) return;
  int aborted = 0;
  for (const TorvaneNodeDataClass* node : ChosenNodes(nodes, chosen))
    if (core->TryAbortSession(node->channel, 1, static_cast<int32_t>(node->session_id), node->check_word)) ++aborted;
  AddLogLine(CountText("Success abort [%d] sessions", aborted));
}

void TorvaneClientState::OnNodeUpload(const std::vector<int>& chosen) {
  if (!core || !started) return;
  const int sent = SendToNodes(*core, ChosenNodes(nodes, chosen), EncodeQuery(kVerbTask, QueryLine{}), kLineWaitMs);
  AddLogLine(CountText("Success send [%d] task command", sent));
}

void TorvaneClientState::OnNodePress(const std::vector<int>& chosen) {
  if (!core || !started || ChosenNodes(nodes, chosen).empty()) return;
  SendListRequest(*this, chosen, EncodeQuery(kVerbProm, QueryLine{}), "Success send [%d] task command");
}

void TorvaneClientState::OnNodeResource(const std::vector<int>& chosen) {
  if (!core || !started || ChosenNodes(nodes, chosen).empty()) return;
  // Every resource of every type and size.
  SendListRequest(*this, chosen, EncodeFind(FindLine{}), "Success send [%d] find resource command");
}

void TorvaneClientState::OnNodeMessage(const std::vector<int>& chosen, const TextAsker& ask_text) {
  if (!core || !started || ChosenNodes(nodes, chosen).empty()) return;
  const std::optional<std::string> text = ask_text();
  if (!text || !core || !started || text->empty()) return;
  const std::string body = CutUtf8Bytes(*text, kMessageTextMaxBytes);
  if (body.empty()) return;
  const int sent = SendToNodes(*core, ChosenNodes(nodes, chosen), EncodeTextLine(kVerbMsgs, body), kLineWaitMs);
  AddLogLine(CountText("Success send [%d] messages", sent));
}

void TorvaneClientState::OnBroadcastMessage(const TextAsker& ask_text) {
  if (!core || !started) return;
  const int64_t began = GetTimeOfDay();
  if (began - last_broadcast_message_time < kBroadcastGapSeconds) {
    AddLogLine("Time is not ready for broadcast");
    return;
  }
  const std::optional<std::string> text = ask_text();
  if (!text || !core || !started || text->empty()) return;
  const std::string body = CutUtf8Bytes(*text, kMessageTextMaxBytes);
  if (body.empty()) return;
  std::vector<const TorvaneNodeDataClass*> everyone;
  for (const TorvaneNodeDataClass& node : nodes) everyone.push_back(&node);
  SendToNodes(*core, everyone, EncodeTextLine(kVerbMsgb, body), kLineWaitMs);
  last_broadcast_message_time = began;
}
