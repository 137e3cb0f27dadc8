#include "TorvaneCore/core_session_view.h"

#include <cstring>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/core_bytes.h"

CoreSessionView ReadPortSession(CorePortChannel& slot) {
  CoreSessionView view;
  KX_LockGuard guard(slot.lock);
  view.used = slot.used != 0;
  view.abort = slot.abort != 0;
  view.app_login = slot.app_basic.bytes[kAppLoginOkByte] != 0;
  view.ipv6 = slot.ipv6 != 0;
  view.state = slot.state;
  view.session_id = slot.session_id;
  std::memcpy(view.address, slot.address, 16);
  view.port = slot.remote_port;
  view.remote_index = slot.remote_index;
  view.check_word = slot.check_word;
  view.own_key = slot.initiator_key;
  view.receiver_key = slot.acceptor_key;
  view.node_type = slot.app_basic.bytes[kAppNodeTypeByte];
  view.load = LoadLe32(slot.app_advance.bytes + kAppPortLoadOffset);
  return view;
}

CoreSessionView ReadPasvSession(CorePasvChannel& slot) {
  CoreSessionView view;
  KX_LockGuard guard(slot.lock);
  view.used = slot.used != 0;
  view.abort = slot.abort != 0;
  view.app_login = slot.app_basic.bytes[kAppLoginOkByte] != 0;
  view.ipv6 = slot.ipv6 != 0;
  view.state = slot.state;
  view.session_id = slot.session_id;
  std::memcpy(view.address, slot.address, 16);
  view.port = slot.remote_port;
  view.remote_index = slot.remote_index;
  view.check_word = slot.check_word;
  view.own_key = slot.acceptor_key;
  view.receiver_key = slot.initiator_key;
  view.node_type = slot.app_basic.bytes[kAppNodeTypeByte];
  view.load = LoadLe16(slot.app_basic.bytes + kAppPasvLoadOffset);
  return view;
}
