// A copy of what the peer exchange reads from a session slot, taken under
// the slot's lock so that the lists and the relay never read a slot while
// another thread changes it.
#pragma once

#include <cstdint>

struct CorePasvChannel;
struct CorePortChannel;

struct CoreSessionView {
  bool used = false;
  bool abort = false;
  bool app_login = false;
  bool ipv6 = false;
  int32_t state = 0;
  int32_t session_id = 0;
  uint8_t address[16] = {};
  uint16_t port = 0;
  int32_t remote_index = 0;
  uint16_t check_word = 0;
  uint16_t own_key = 0;       // this node's key: payloads to us are scrambled with it
  uint16_t receiver_key = 0;  // the other side's key
  uint8_t node_type = 0;      // of the host's node data
  uint32_t load = 0;          // the load figure of the host's node data

  // Used, logged in and with the host's login done.
  bool Counts() const { return used && state == 2 && app_login; }
};

CoreSessionView ReadPortSession(CorePortChannel& slot);
CoreSessionView ReadPasvSession(CorePasvChannel& slot);
