// A session slot on the opening side: this core opened the session to a
// peer-table entry. Fields that threads read without the slot's lock are
// atomics; all others are read and written only under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/ForgeryWatch.h"
#include "TorvaneCore/CoreSessionProbe.h"
#include "TorvaneCore/CoreSlotAddress.h"
#include "TorvaneCore/include/TorvaneCoreRecords.h"
#include "base/KX_Lock.h"

struct CorePortChannel {
  std::atomic<int32_t> session_id{0};
  std::atomic<int32_t> peer_index{-1};
  std::atomic<uint8_t> used{0};
  std::atomic<uint8_t> ipv6{0};
  std::atomic<uint8_t> abort{0};
  uint8_t retention_copy = 0;
  uint8_t last_answer_code = 0;  // 4, 5, 7 or 8
  uint8_t return_words_taken = 0;  // check words the acceptor gave this connect
  std::atomic<uint16_t> remote_port{0};
  uint16_t initiator_key = 0;  // this node's key, never 0
  uint16_t acceptor_key = 0;   // learned from login accepted
  std::atomic<uint16_t> check_word{0};
  uint16_t send_count = 0;         // sends of the current step
  uint16_t expected_sequence = 0;  // the acceptor's next reliable packet
  uint16_t own_sequence = 0;
  std::atomic<int32_t> remote_index{0};
  int32_t peer_noop_timeout = 0;
  int32_t step_result = 0;  // 0 waiting, 1 accepted or acknowledged, -1 refused or failed
  uint32_t send_tick = 0;
  std::atomic<int32_t> state{0};  // 0 connecting, 1 logging in, 2 logged in, 3 refused or released
  std::atomic<int32_t> reliable_state{2};
  CoreSlotAddress address;
  std::atomic<int64_t> fill_time{0};  // the login start time the host reads
  int64_t step_time = 0;
  std::atomic<int64_t> last_keep_alive_answer{0};  // also read by the session dump, without the lock
  uint8_t copy_owned = 0;
  uint8_t packet_queued = 0;
  uint16_t resend_count = 0;
  uint16_t reliable_length = 0;
  std::unique_ptr<uint8_t[]> reliable_copy;
  AppNodeBasicStruct app_basic{};
  AppNodeAdvanceStruct app_advance{};
  CoreSessionProbe probe;  // whether the peer is still there
  ForgeryWatch forged;  // closes and keep-alives with a wrong check word
  KX_Lock lock;
};
