// What a test host takes from a core's packet pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TorvaneCore/CorePacketInfo.h"

namespace coretest {

struct ReceivedPacket {
  CorePacketInfo info{};
  std::vector<uint8_t> bytes;

  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

}  // namespace coretest
