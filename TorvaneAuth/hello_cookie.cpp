#include "TorvaneAuth/hello_cookie.h"

#include <algorithm>
#include <cstring>
#include <openssl/rand.h>
#include <random>

#include "base/byte_order.h"

namespace {

uint64_t Rotl(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

}  // namespace

uint64_t SipHash(uint64_t k0, uint64_t k1, const uint8_t* data, size_t size) {
  uint64_t v0 = 0x736f6d6570736575ull ^ k0;
  uint64_t v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0;
  uint64_t v3 = 0x7465646279746573ull ^ k1;
  const auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  const auto absorb = [&](uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  size_t at = 0;
  for (; at + 8 <= size; at += 8) absorb(LoadLe64(data + at));
  uint64_t last = static_cast<uint64_t>(size & 0xff) << 56;
  for (size_t i = 0; at + i < size; ++i) last |= static_cast<uint64_t>(data[at + i]) << (8 * i);
  absorb(last);
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

void RandomKey128(uint64_t* k0, uint64_t* k1) {
  uint8_t secret[16];
  if (RAND_bytes(secret, sizeof secret) != 1) {
    std::random_device device;
    for (uint8_t& b : secret) b = static_cast<uint8_t>(device());
  }
  *k0 = LoadLe64(secret);
  *k1 = LoadLe64(secret + 8);
}

HelloCookies::HelloCookies() { RandomKey128(&k0_, &k1_); }

HelloCookies::HelloCookies(const uint8_t (&secret)[16]) : k0_(LoadLe64(secret)), k1_(LoadLe64(secret + 8)) {}

HelloCookies::Secrets HelloCookies::For(const Endpoint& sender, uint16_t start, int64_t period) const {
  uint8_t message[32] = {};
  message[0] = sender.family;
  StoreLe16(message + 1, sender.port);
  StoreLe16(message + 3, start);
  std::memcpy(message + 5, sender.address, sizeof sender.address);
  StoreLe64(message + 21, static_cast<uint64_t>(period));
  const uint64_t mac = SipHash(k0_, k1_, message, 29);
  Secrets secrets;
  secrets.key_base = static_cast<uint32_t>(mac) & ~1u;
  if (secrets.key_base == 0) secrets.key_base = 2;
  secrets.mask = static_cast<uint32_t>(mac >> 32);
  return secrets;
}

HelloCookies::Values HelloCookies::Seal(const Secrets& secrets, uint32_t client_value) {
  const uint32_t masked = client_value ^ secrets.mask;
  return {secrets.key_base | (masked >> 31), masked & 0x7FFFFFFFu};
}

uint32_t HelloCookies::Unseal(const Secrets& secrets, uint32_t slot, uint32_t session_key) {
  return ((slot & 0x7FFFFFFFu) | ((session_key & 1u) << 31)) ^ secrets.mask;
}

bool HelloCookies::Spend(const Secrets& secrets, int64_t period) {
  const uint64_t id = (static_cast<uint64_t>(secrets.key_base) << 32) | secrets.mask;
  const size_t at = static_cast<size_t>(period & 1);
  std::lock_guard<std::mutex> hold(spent_lock_);
  BeginPeriod(at, period);
  return spent_[at].Insert(id);
}

void HelloCookies::BeginPeriod(size_t at, int64_t period) {
  if (spent_period_[at] == period) return;
  spent_[at].Clear();
  spent_period_[at] = period;
}

void HelloCookies::Expire(int64_t period) {
  const size_t at = static_cast<size_t>(period & 1);
  std::lock_guard<std::mutex> hold(spent_lock_);
  if (spent_period_[at] < period) BeginPeriod(at, period);
}

size_t HelloCookies::HeldBytes() {
  std::lock_guard<std::mutex> hold(spent_lock_);
  return spent_[0].Bytes() + spent_[1].Bytes();
}

// The ids are keyed hashes (secret to the sender), so their own bits spread
// them: the low word is the reply's mask, the high one its key.
bool HelloCookies::SpentIds::Insert(uint64_t id) {
  if ((count_ + 1) * 2 > table_.size()) Grow();
  const size_t mask = table_.size() - 1;
  for (size_t at = static_cast<size_t>(id ^ (id >> 32)) & mask;; at = (at + 1) & mask) {
    if (table_[at] == id) return false;
    if (table_[at] == 0) {
      table_[at] = id;
      ++count_;
      return true;
    }
  }
}

// A table that grew in a burst shrinks once a period needed a quarter of
// it or less; one that the periods keep filling keeps its size.
void HelloCookies::SpentIds::Clear() {
  size_t fits = kFirstSize;
  while (fits < count_ * 2) fits *= 2;
  if (table_.size() > 4 * fits) {
    std::vector<uint64_t>(fits, 0).swap(table_);
    count_ = 0;
    return;
  }
  if (count_ == 0) return;
  std::fill(table_.begin(), table_.end(), 0);
  count_ = 0;
}

void HelloCookies::SpentIds::Grow() {
  std::vector<uint64_t> old(std::max(kFirstSize, table_.size() * 2), 0);
  old.swap(table_);
  count_ = 0;
  for (const uint64_t id : old) {
    if (id != 0) Insert(id);
  }
}
