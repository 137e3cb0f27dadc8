#include "TorvaneCore/CoreAdmissionGuard.h"

#include <cstring>

#include "base/library_log.h"

CoreAdmissionGuard::Entry* CoreAdmissionGuard::Find(const Endpoint& from) {
  for (Entry& e : entries_)
    if (e.used && e.family == from.family && std::memcmp(e.address, from.address, 16) == 0) return &e;
  return nullptr;
}

CoreAdmissionGuard::Entry& CoreAdmissionGuard::Take(const Endpoint& from) {
  if (Entry* e = Find(from)) return *e;
  Entry* slot = &entries_[0];
  for (Entry& e : entries_) {
    if (!e.used) {
      slot = &e;
      break;
    }
    if (e.last_failure < slot->last_failure) slot = &e;
  }
  *slot = Entry{};
  slot->used = true;
  slot->family = from.family;
  std::memcpy(slot->address, from.address, 16);
  return *slot;
}

bool CoreAdmissionGuard::Refuses(const Endpoint& from, int64_t now) {
  KX_LockGuard guard(lock_);
  const Entry* e = Find(from);
  return e != nullptr && now < e->refused_until;
}

int CoreAdmissionGuard::CountFailure(const Endpoint& from, int64_t now, const char* what) {
  const int failures = Count(from, now);
  if (failures >= kFailuresAllowed)
    LibraryLog("Warning: %s failed to join the private network %d times: refused for %lld s", from.Text().c_str(),
               failures, static_cast<long long>(kRefuseSeconds));
  else
    LibraryLog("Warning: refused %s from %s: not a member of the private network", what, from.Text().c_str());
  return failures;
}

int CoreAdmissionGuard::Count(const Endpoint& from, int64_t now) {
  KX_LockGuard guard(lock_);
  Entry& e = Take(from);
  if (now - e.window_start >= kWindowSeconds || now < e.window_start) {
    e.window_start = now;
    e.failures = 0;
  }
  e.last_failure = now;
  if (++e.failures >= kFailuresAllowed) {
    e.refused_until = now + kRefuseSeconds;
    const int counted = e.failures;
    e.failures = 0;
    e.window_start = now;
    return counted;
  }
  return e.failures;
}

void CoreAdmissionGuard::Clear() {
  KX_LockGuard guard(lock_);
  entries_.fill(Entry{});
}
