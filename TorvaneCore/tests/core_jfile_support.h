// What the Jfile tests share whatever the network under them: both hosts'
// login on a fresh session, one transfer's pair of matching slots (the
// sending end's identifiers mirrored at the receiving end), random files and
// the comparison of a moved range.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"

namespace jfiletest {

// One end of a session as its host names it.
struct SessionEnd {
  CoreEngine* core = nullptr;
  uint8_t is_port = 0;
  int32_t index = 0;
  int32_t session_id = 0;
  int32_t remote_index = 0;  // the other end's slot
};

// Waits until the condition holds; false when the time ran out.
using WaitFn = std::function<bool(const std::function<bool()>&)>;

// Both hosts log in on a session that `initiator`'s port slot `port_index`
// opened to `acceptor` and that completed its core login: each queues its
// login line and marks its login done. The two ends, initiator first; empty
// when a call was refused or a line never got through.
inline std::optional<std::pair<SessionEnd, SessionEnd>> HostsLogIn(CoreEngine& initiator, CoreEngine& acceptor,
                                                                   int32_t port_index, const WaitFn& wait) {
  SessionEnd a{&initiator, 1, port_index, 0, 0};
  uint16_t check_word = 0;
  if (initiator.TryGetPortChannelLoginState(port_index, &a.session_id, &check_word) != 0) return std::nullopt;
  a.remote_index = initiator.PortChannels()[port_index].remote_index.load();
  SessionEnd b{&acceptor, 0, a.remote_index, 0, port_index};
  int32_t remote = -1;
  uint16_t b_check_word = 0;
  uint8_t in_use = 0;
  if (!acceptor.TryGetChannelPara(b.index, 0, &remote, &b.session_id, &b_check_word, &in_use) || in_use == 0 ||
      remote != port_index || b_check_word != check_word)
    return std::nullopt;
  const uint8_t line[] = {'L', 'O', 'G', 'I', 'N'};
  for (const SessionEnd* end : {&a, &b}) {
    CoreEngine& core = *end->core;
    if (!core.TrySendLoginMsgWithAck(end->index, end->is_port, end->session_id, check_word, line, sizeof line) ||
        !core.TrySetChannelLoginStatusOK(end->index, end->is_port, end->session_id, check_word))
      return std::nullopt;
  }
  const bool lines_through = wait([&] {
    return initiator.IsSessionStillActive(a.index, 1, a.session_id, check_word) &&
           acceptor.IsSessionStillActive(b.index, 0, b.session_id, check_word) &&
           initiator.PortChannels()[a.index].reliable_state.load() == kReliableIdle &&
           acceptor.PasvChannels()[b.index].reliable_state.load() == kReliableIdle;
  });
  if (!lines_through) return std::nullopt;
  return std::make_pair(a, b);
}

// What both ends of one transfer agree on.
struct Transfer {
  std::string source;  // the sender's file
  std::string target;  // the receiver's name (".jf$" is added)
  int64_t start = 0;
  int64_t end = 0;
  int32_t block_size = 131072;
  uint8_t sender_sub_channel = 1;
  uint8_t receiver_sub_channel = 2;
  int32_t sequence_seed = 4321;
  int32_t transfer_id = 0x5eed;
  int32_t speed_limit = 0;
  uint64_t first_key = 0x0123456789abcdefULL;
  uint64_t second_key = 0xfedcba9876543210ULL;
};

// Opens one end of the transfer: the receiving end takes the sub-channel
// numbers and the key words the other way round. The slot's index, or the
// open call's negative answer.
inline int32_t OpenEnd(const SessionEnd& end, const Transfer& t, bool sending) {
  return end.core->TryInitJfileSubChannel(
      (sending ? t.source : t.target).c_str(), end.is_port, end.index,
      sending ? t.sender_sub_channel : t.receiver_sub_channel, end.remote_index,
      sending ? t.receiver_sub_channel : t.sender_sub_channel, end.session_id, 0, t.sequence_seed, sending ? 1 : 0,
      1, t.end, t.start, t.block_size, t.transfer_id, t.speed_limit, sending ? t.first_key : t.second_key,
      sending ? t.second_key : t.first_key);
}

// Opens the receiving slot, then the sending one. Their indices (sending
// first), or the open calls' negative answers.
inline std::pair<int32_t, int32_t> OpenTransfer(const SessionEnd& sender, const SessionEnd& receiver,
                                                const Transfer& t) {
  const int32_t received = OpenEnd(receiver, t, false);
  if (received < 0) return {received, received};
  return {OpenEnd(sender, t, true), received};
}

// The slot's status once it is no longer 0 (0 when the wait ran out).
inline int32_t FinalStatus(CoreEngine& core, int32_t slot, const WaitFn& wait, int64_t* bytes = nullptr) {
  int32_t status = 0;
  wait([&] { return (status = core.TryGetJfileSubChannelStatus(slot, bytes)) != 0; });
  return status;
}

inline void WriteRandomFile(const std::filesystem::path& path, size_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  std::mt19937 rng(seed);
  for (char& c : bytes) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

inline std::vector<char> ReadRange(const std::filesystem::path& path, int64_t start, int64_t end) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(static_cast<size_t>(end - start));
  in.seekg(start);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return {};
  return bytes;
}

// A transfer of a fresh random file of `size` bytes: the sender's file is
// `name` with ".src" added, in `dir`, and the receiver's name is `name`.
inline Transfer RandomFileTransfer(const std::filesystem::path& dir, const std::string& name, int64_t size,
                                   uint32_t seed) {
  Transfer t;
  t.source = (dir / (name + ".src")).string();
  t.target = (dir / name).string();
  t.end = size;
  WriteRandomFile(t.source, static_cast<size_t>(size), seed);
  return t;
}

// Whether the receiver's ".jf$" file holds the sender's range at the same
// offsets.
inline bool RangeArrived(const Transfer& t) {
  const std::vector<char> sent = ReadRange(t.source, t.start, t.end);
  return !sent.empty() && sent == ReadRange(t.target + kJfileTempSuffix, t.start, t.end);
}

}  // namespace jfiletest
