#include "TorvaneCore/core_session_view.h"

#include <cstring>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "base/byte_order.h"

CoreSessionView ReadPortSession(CorePortChannel& slot) {
  CoreSessionView view;
  KX_LockGuard guard(slot.lock);
  view.used = slot.used != 0;
  view.abort = slot.abort != 0;
  view.app_login = AppLoginOk(slot.app_basic);
  view.ipv6 = slot.ipv6 != 0;
  view.state = slot.state;
  view.session_id = slot.session_id;
  slot.address.Load(view.address);
  view.port = slot.remote_port;
  view.remote_index = slot.remote_index;
  view.check_word = slot.check_word;
  view.own_key = slot.initiator_key;
  view.receiver_key = slot.acceptor_key;
  view.node_type = AppNodeType(slot.app_basic);
  view.load = AppPortLoad(slot.app_advance);
  return view;
}

CoreSessionView ReadPasvSession(CorePasvChannel& slot) {
  CoreSessionView view;
  KX_LockGuard guard(slot.lock);
  view.used = slot.used != 0;
  view.abort = slot.abort != 0;
  view.app_login = AppLoginOk(slot.app_basic);
  view.ipv6 = slot.ipv6 != 0;
  view.state = slot.state;
  view.session_id = slot.session_id;
  slot.address.Load(view.address);
  view.port = slot.remote_port;
  view.remote_index = slot.remote_index;
  view.check_word = slot.check_word;
  view.own_key = slot.acceptor_key;
  view.receiver_key = slot.initiator_key;
  view.node_type = AppNodeType(slot.app_basic);
  view.load = AppPasvLoad(slot.app_basic);
  return view;
}
