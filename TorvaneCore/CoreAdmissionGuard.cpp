#include "TorvaneCore/CoreAdmissionGuard.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "TorvaneCore/core_keys.h"
#include "base/byte_order.h"
#include "platform/library_log.h"

namespace {

int64_t PeriodOf(int64_t now) {
  const int64_t p = CoreAdmissionGuard::kReturnPeriodSeconds;
  return now >= 0 ? now / p : (now - p + 1) / p;
}

// Endpoint bytes as the keyed hashes read them: family, address, port.
void StoreEndpoint(uint8_t* out, const Endpoint& from) {
  out[0] = from.family;
  std::memcpy(out + 1, from.address, 16);
  StoreLe16(out + 17, from.port);
}

}  // namespace

CoreAdmissionGuard::CoreAdmissionGuard() { Clear(); }

uint16_t CoreAdmissionGuard::ReturnWord(const Endpoint& from, int64_t now, uint16_t initiator_sequence,
                                        int32_t initiator_index) const {
  uint8_t message[33] = {};
  StoreEndpoint(message, from);
  StoreLe16(message + 19, initiator_sequence);
  StoreLe32(message + 21, static_cast<uint32_t>(initiator_index));
  StoreLe64(message + 25, static_cast<uint64_t>(PeriodOf(now)));
  const auto word = static_cast<uint16_t>(
      SipHash24(secret_[0].load(std::memory_order_relaxed), secret_[1].load(std::memory_order_relaxed), message));
  return word != 0 ? word : 1;
}

bool CoreAdmissionGuard::ReturnProven(const Endpoint& from, int64_t now, uint16_t check_word,
                                      uint16_t initiator_sequence, int32_t initiator_index) const {
  return check_word == ReturnWord(from, now, initiator_sequence, initiator_index) ||
         check_word == ReturnWord(from, now - kReturnPeriodSeconds, initiator_sequence, initiator_index);
}

// A keyed hash, so that an outsider cannot pick values that collide with a
// member's; never 0.
uint64_t CoreAdmissionGuard::Digest(const Endpoint& from, const ConnectValues& values) const {
  uint8_t message[29] = {};
  StoreEndpoint(message, from);
  StoreLe16(message + 19, values.check_word);
  StoreLe16(message + 21, values.key_word);
  StoreLe16(message + 23, values.initiator_sequence);
  StoreLe32(message + 25, static_cast<uint32_t>(values.initiator_index));
  // The second half differs from the return word's, so the two never match.
  const uint64_t digest = SipHash24(secret_[1].load(std::memory_order_relaxed),
                                    secret_[0].load(std::memory_order_relaxed), message);
  return digest != 0 ? digest : 1;
}

bool CoreAdmissionGuard::Spent(const Endpoint& from, const ConnectValues& values, int64_t now) {
  const uint64_t digest = Digest(from, values);
  KX_LockGuard guard(lock_);
  // A clock that went back keeps an entry.
  const bool spent = std::any_of(spent_.begin(), spent_.end(), [&](const SpentConnect& s) {
    return s.digest == digest && (now - s.at < kSpentSeconds || now < s.at);
  });
  if (spent) ++replays_;
  return spent;
}

void CoreAdmissionGuard::Spend(const Endpoint& from, const ConnectValues& values, int64_t now) {
  const uint64_t digest = Digest(from, values);
  KX_LockGuard guard(lock_);
  spent_[next_spent_] = SpentConnect{digest, now};
  next_spent_ = (next_spent_ + 1) % kSpentConnects;
}

void CoreAdmissionGuard::CountFailure(const Endpoint& from, int64_t now, Failed what) {
  const bool connect = what == Failed::kConnect;
  uint64_t left_out = 0;
  {
    KX_LockGuard guard(lock_);
    ++failures_;
    if (!(connect ? connect_lines_ : login_lines_).Admit(now, &left_out)) return;
  }
  if (left_out > 0)
    LibraryLog("Warning: %llu more failed %s to join the private network were not logged",
               static_cast<unsigned long long>(left_out), connect ? "connects" : "logins");
  if (what == Failed::kEarlierBuildLogin)
    LibraryLog("Warning: refused a login from %s: it runs an earlier build: every member of a private network runs "
               "the same one",
               from.Text().c_str());
  else
    LibraryLog("Warning: refused %s from %s: not a member of the private network", connect ? "a connect" : "a login",
               from.Text().c_str());
}

uint64_t CoreAdmissionGuard::Failures() {
  KX_LockGuard guard(lock_);
  return failures_;
}

uint64_t CoreAdmissionGuard::Replays() {
  KX_LockGuard guard(lock_);
  return replays_;
}

uint64_t CoreAdmissionGuard::LinesLeftOut() {
  KX_LockGuard guard(lock_);
  return connect_lines_.TotalHeldBack() + login_lines_.TotalHeldBack();
}

void CoreAdmissionGuard::Clear() {
  KX_LockGuard guard(lock_);
  secret_[0].store(MakeNodeSeed(), std::memory_order_relaxed);
  secret_[1].store(MakeNodeSeed(), std::memory_order_relaxed);
  spent_.fill(SpentConnect{});
  next_spent_ = 0;
  failures_ = 0;
  replays_ = 0;
  connect_lines_ = LogThrottle(kLinesPerWindow, kWindowSeconds);
  login_lines_ = LogThrottle(kLinesPerWindow, kWindowSeconds);
}
