// One unit stream of a Jfile transfer, bound to a session slot.
#pragma once

#include <cstdint>

#include "base/KX_Lock.h"

struct CoreSubDataChannel {
  // The one packet held back for the stream: its header fields and bytes.
  struct HeldPacket {
    uint8_t present = 0;
    uint8_t sender_sub_channel = 0;
    uint8_t receiver_sub_channel = 0;
    uint16_t word_c = 0;
    uint16_t length = 0;
    uint16_t word_b = 0;
    uint16_t check_word = 0;
    int32_t sender_index = 0;
    int32_t receiver_index = 0;
    int32_t session_id = 0;
    uint8_t payload[1404] = {};
  };

  uint8_t used = 0;
  uint8_t closed = 0;
  uint8_t sending = 0;
  uint8_t local_sub_channel = 0;
  uint8_t remote_sub_channel = 0;
  uint8_t ipv6 = 0;
  uint8_t pasv = 0;
  uint16_t last_word_b = 0;
  uint16_t last_length = 0;
  uint16_t expected_sequence = 0;
  uint16_t sent_sequence = 0;
  uint16_t peer_port = 0;
  uint32_t owner_slot_index = 0;
  int32_t remote_index = 0;
  int32_t own_index = 0;
  int32_t unit_flag = 0;
  int32_t session_id = 0;
  uint32_t retry_counter = 0;
  uint32_t last_send_tick = 0;
  uint32_t notify_thread_id = 0;
  int32_t notify_message = 0;
  int32_t notify_parameter = 0;
  uint8_t peer_address[16] = {};
  uint64_t key_words[2] = {};
  uint32_t unit_length = 0;
  uint32_t unit_progress = 0;
  int64_t last_activity_time = 0;
  int64_t unit_start_time = 0;
  HeldPacket held;
  uint8_t* unit_buffer = nullptr;  // into the Jfile slot's block buffer
  int32_t* unit_result = nullptr;  // the Jfile slot's unit result
  KX_Lock lock;
};
