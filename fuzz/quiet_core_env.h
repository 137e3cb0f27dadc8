// The overlay core's environment for fuzz targets: nothing leaves, sends are
// dropped, posts forgotten, and the clocks stand.
#pragma once

#include <cstdint>
#include <span>

#include "TorvaneCore/CoreEnv.h"

class QuietCoreEnv : public CoreEnv {
 public:
  uint32_t Tick() override { return 1000; }
  int64_t Seconds() override { return 1'700'000'000; }
  bool CanSend(bool) override { return true; }
  void SendNow(const Endpoint&, std::span<const uint8_t>) override {}
  int SendTo(const Endpoint&, std::span<const uint8_t> d, uint32_t) override { return static_cast<int>(d.size()); }
  int SendWithRetry(const Endpoint&, std::span<const uint8_t> d) override { return static_cast<int>(d.size()); }
  void Post(CoreThreadRole, uint32_t, WPARAM, LPARAM) override {}
  bool IsLocalAddress(const Endpoint&) override { return false; }
  std::vector<Endpoint> OwnEndpoints(bool) override { return {}; }
};
