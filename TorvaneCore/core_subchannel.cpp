#include "TorvaneCore/core_subchannel.h"

#include <cstring>
#include <string_view>

#include "TorvaneCore/core_session.h"

SubChannelKey SubChannelKey::OfPacket(const CoreHeader& header) {
  SubChannelKey key;
  key.pasv = header.direction == kCoreDirectionToPasv;
  key.owner_slot_index = static_cast<uint32_t>(header.receiver_index);
  key.remote_index = header.sender_index;
  key.local_sub_channel = header.receiver_sub_channel;
  key.remote_sub_channel = header.sender_sub_channel;
  return key;
}

bool SubChannelMatches(const CoreSubDataChannel& channel, const SubChannelKey& key) {
  return channel.used.load(std::memory_order_relaxed) != 0 && channel.closed.load(std::memory_order_relaxed) == 0 &&
         (channel.pasv != 0) == key.pasv && channel.owner_slot_index == key.owner_slot_index &&
         channel.remote_index == key.remote_index && channel.local_sub_channel == key.local_sub_channel &&
         channel.remote_sub_channel == key.remote_sub_channel;
}

int32_t FindSubDataChannel(CoreSubDataChannel* table, int32_t count, const SubChannelKey& key,
                           int32_t* session_id) {
  if (table == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) {
    CoreSubDataChannel& channel = table[i];
    if (channel.used.load(std::memory_order_acquire) == 0 || channel.closed.load(std::memory_order_acquire) != 0)
      continue;
    KX_LockGuard guard(channel.lock);
    if (!SubChannelMatches(channel, key)) continue;
    if (session_id) *session_id = channel.session_id;
    return i;
  }
  return -1;
}

SubChannelPacketId SubChannelPacketIdOf(const CoreHeader& h) {
  SubChannelPacketId id;
  id.check_word = h.check_word;
  id.sender_index = h.sender_index;
  id.receiver_index = h.receiver_index;
  id.sender_sub_channel = h.sender_sub_channel;
  id.receiver_sub_channel = h.receiver_sub_channel;
  id.length = h.payload_length;
  id.word_b = h.word_b;
  id.word_c = h.word_c;
  return id;
}

CoreHeader SubChannelAckHeader(bool from_pasv, const SubChannelPacketId& packet) {
  const int32_t sender = packet.receiver_index;
  CoreHeader header = MakeSessionHeader(from_pasv ? kCoreDirectionToPort : kCoreDirectionToPasv,
                                        CoreHeaderVersionForIndex(sender), kCoreCmdSubChannelBlockAck,
                                        packet.check_word, sender, packet.sender_index, packet.length,
                                        packet.word_b, packet.word_c);
  header.sender_sub_channel = packet.receiver_sub_channel;
  header.receiver_sub_channel = packet.sender_sub_channel;
  return header;
}

bool JfilePathAcceptable(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  const std::string_view text(path);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of("/\\", start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) return !part.empty() && part != ".";
    start = end + 1;
  }
}
