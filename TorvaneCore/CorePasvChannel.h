// A session slot on the accepting side: another node opened the session.
// Fields that threads read without the slot's lock (the host's session
// queries, the cheap tests before a handler takes the lock) are atomics; all
// others are read and written only under the lock. Every change is made
// under the lock after the session id has been compared again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/ForgeryWatch.h"
#include "TorvaneCore/CoreSessionProbe.h"
#include "TorvaneCore/CoreSlotAddress.h"
#include "TorvaneCore/include/TorvaneCoreRecords.h"
#include "base/KX_Lock.h"
#include "base/endpoint.h"

struct CorePasvChannel {
  int32_t reserved_index = -1;
  std::atomic<int32_t> session_id{0};
  std::atomic<uint8_t> used{0};
  std::atomic<uint8_t> ipv6{0};
  std::atomic<uint8_t> abort{0};
  uint8_t reserved_taken = 0;     // cleared when the slot is taken
  uint8_t reserved_released = 0;  // cleared when the slot is released
  std::atomic<uint16_t> remote_port{0};
  uint16_t acceptor_key = 0;   // this node's key, never 0
  uint16_t initiator_key = 0;  // learned from the login
  std::atomic<uint16_t> check_word{0};
  uint16_t reliable_send_count = 0;
  uint16_t expected_sequence = 0;  // the initiator's next reliable packet
  uint16_t own_sequence = 0;       // the first one until a reliable packet is acknowledged
  std::atomic<int32_t> remote_index{0};
  int32_t noop_timeout_copy = 0;
  int32_t reliable_result = 0;  // 0 waiting, 1 acknowledged, -1 failed
  uint32_t reliable_send_tick = 0;
  std::atomic<int32_t> state{0};           // 0 accepted, 2 logged in, 3 released
  std::atomic<int32_t> reliable_state{2};  // 2 idle, 0 a packet is queued
  CoreSlotAddress address;
  std::atomic<int64_t> accept_time{0};  // the login start time the host reads
  int64_t reliable_queue_time = 0;
  std::atomic<int64_t> last_activity{0};  // also read by the session dump, without the lock
  uint8_t copy_owned = 0;
  uint8_t packet_queued = 0;
  uint16_t resend_count = 0;
  uint16_t reliable_length = 0;
  std::unique_ptr<uint8_t[]> reliable_copy;
  AppNodeBasicStruct app_basic{};
  // Private mode: this node's own address and port the connect was sent
  // to, which the handshake's words and key masks are bound to.
  Endpoint local_at;
  CoreSessionProbe probe;  // whether the peer is still there
  ForgeryWatch forged;  // closes and keep-alives with a wrong check word
  KX_Lock lock;
};
