// One unit stream of a Jfile transfer, bound to a session slot: it moves one
// unit of bytes at a time (a block head, then the block's data) as
// sub-channel blocks (code 18), each answered by an acknowledgement (code
// 19), stop-and-wait.
//
// `lock` guards every field but `used` and `closed`, which are atomics so
// that the receive threads, the Jfile thread and the open call may test them
// before taking it; they are changed only under it. Who writes: the open call
// binds a free channel (under the run state's sub-data lock and this lock);
// the sub-data thread sends, resends and times out; the receive threads take
// packets and acknowledgements; the Jfile thread arms units, closes the
// channel and frees it. None of them holds a session slot's lock with it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/KX_Lock.h"

// What a block packet's acknowledgement echoes of it: the fields of its
// header as it came.
struct SubChannelPacketId {
  uint16_t check_word = 0;
  int32_t sender_index = 0;
  int32_t receiver_index = 0;
  uint8_t sender_sub_channel = 0;
  uint8_t receiver_sub_channel = 0;
  uint16_t length = 0;
  uint16_t word_b = 0;
  uint16_t word_c = 0;
};

struct CoreSubDataChannel {
  // The one packet held back for the stream (arrived before the unit was
  // armed for it): its header fields, its session and its unscrambled bytes.
  struct HeldPacket {
    uint8_t present = 0;
    SubChannelPacketId id;
    int32_t session_id = 0;
    uint8_t payload[1404] = {};
  };

  std::atomic<uint8_t> used{0};
  std::atomic<uint8_t> closed{0};
  uint8_t sending = 0;  // 1: this side sends the units, 0: it receives them
  uint8_t local_sub_channel = 0;
  uint8_t remote_sub_channel = 0;
  uint8_t ipv6 = 0;
  uint8_t pasv = 0;  // 1: bound to a pasv slot, 0: to a port slot
  uint16_t last_word_b = 0;
  uint16_t last_length = 0;
  uint16_t expected_sequence = 0;  // receiving
  uint16_t sent_sequence = 0;      // sending
  uint16_t peer_port = 0;
  // The session's check word and keys, copied when the channel is bound: a
  // session keeps them for its life, and a session slot's lock is never
  // taken together with this one.
  uint16_t check_word = 0;
  uint16_t own_key = 0;
  uint16_t peer_key = 0;
  uint32_t owner_slot_index = 0;  // its pasv or port slot
  int32_t remote_index = 0;       // the peer's index for that session
  int32_t own_index = 0;
  // Sending: the outstanding packet was acknowledged; receiving: the
  // expected packet arrived; negative: the unit failed.
  int32_t unit_flag = 0;
  int32_t session_id = 0;  // the owner slot's generation when bound
  uint32_t retry_counter = 0;
  uint32_t last_send_tick = 0;
  int32_t notify_slot = -1;  // the Jfile slot told of the unit's end (CoreSingleMsg)
  uint8_t peer_address[16] = {};
  uint64_t key_words[2] = {};
  uint32_t unit_length = 0;  // 0: idle
  uint32_t unit_progress = 0;
  int64_t last_activity_time = 0;
  int64_t unit_start_time = 0;
  HeldPacket held;
  uint8_t* unit_buffer = nullptr;                  // into the Jfile slot's block buffer
  std::atomic<int32_t>* unit_result = nullptr;     // the Jfile slot's unit result
  KX_Lock lock;
};
