#include "TorvaneAuth/AuthUserSlot.h"

#include <cstdio>
#include <new>

void Aio_ResetSlot(AuthUserSlot& slot) {
  slot.used.store(0, std::memory_order_relaxed);
  slot.closing.store(0, std::memory_order_relaxed);
  slot.verdict.store(0, std::memory_order_relaxed);
  slot.state.store(kSlotNone, std::memory_order_relaxed);
  slot.login_token = 0;
  slot.updt_reply_value = 0;
  slot.group = 0;
  slot.sequence = 0;
  slot.session_key = 0;
  slot.pending = false;
  slot.acknowledged = false;
  slot.send_count = 0;
  slot.pending_length = 0;
  slot.last_send_tick = 0;
  slot.attribute = 0;
  slot.login_time = 0;
  slot.last_activity_time = 0;
  slot.last_update_time = 0;
  slot.credit = 0;
  slot.user_id = kUserIdNone;
  slot.download_amount = 0;
  slot.upload_amount = 0;
  slot.unbooked_download = 0;
  slot.unbooked_upload = 0;
  slot.file_value = 0;
  slot.share = 0;
}

std::string SlotAddressText(const Endpoint& peer) {
  char text[48];
  if (!peer.IsV6()) {
    const uint32_t a = peer.Ipv4();
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return text;
  }
  const uint8_t* b = peer.Ipv6();
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                (b[4] << 8) | b[5], (b[6] << 8) | b[7], (b[8] << 8) | b[9], (b[10] << 8) | b[11],
                (b[12] << 8) | b[13], (b[14] << 8) | b[15]);
  return text;
}

bool AuthSlotTable::Allocate(int32_t count) {
  Free();
  slots_.reset(new (std::nothrow) AuthUserSlot[static_cast<size_t>(count)]);
  if (!slots_) return false;
  count_ = count;
  for (int32_t i = 0; i < count_; ++i) Aio_ResetSlot(slots_[i]);
  return true;
}

void AuthSlotTable::Free() {
  slots_.reset();
  count_ = 0;
}

int32_t AuthSlotTable::Aio_FindSlot(const Endpoint& peer) const {
  for (int32_t i = 0; i < count_; ++i) {
    if (slots_[i].used.load(std::memory_order_relaxed) != 0 && slots_[i].peer == peer) return i;
  }
  return -1;
}

int32_t AuthSlotTable::Aio_FindFreeSlot() const {
  for (int32_t i = 0; i < count_; ++i) {
    if (slots_[i].used.load(std::memory_order_relaxed) == 0) return i;
  }
  return -1;
}

int32_t AuthSlotTable::UsedCount() const {
  int32_t used = 0;
  for (int32_t i = 0; i < count_; ++i) used += slots_[i].used.load(std::memory_order_relaxed) != 0 ? 1 : 0;
  return used;
}
