#include "base/KX_Lock.h"

namespace {
constexpr int kTryLockAttempts = 200;
}

bool KX_Lock::TryLockTimes() {
  for (int attempt = 0; attempt < kTryLockAttempts; ++attempt) {
    if (mutex_.try_lock()) return true;
  }
  return false;
}
