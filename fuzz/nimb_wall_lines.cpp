// The serving node's address-wall files: every line through both line
// parsers, and the whole input as a list file of each family, checked with a
// few addresses. A valid range always runs from its lower to its higher end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Nimbsvr/Jq_IpWall.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string_view line(input.data() + start, end - start);
    uint32_t low4 = 0, high4 = 0;
    if (ParseIpv4WallLine(line, &low4, &high4) && low4 > high4) __builtin_trap();
    Ipv6Bound low6, high6;
    if (ParseIpv6WallLine(line, &low6, &high6) && high6 < low6) __builtin_trap();
    start = end + 1;
  }
  const std::string path = FuzzInputFile(data, size);
  Jq_IpWall wall;
  wall.LoadBlackList(path.c_str());
  wall.LoadWhiteList(path.c_str());
  for (uint32_t address : {0x0A000001u, 0xC0A80101u, 0xFFFFFFFEu}) {
    wall.IsBlackHit(address);
    wall.IsWhitePass(address);
  }
  Jq_IpWallV6 wall6;
  wall6.LoadBlackList(path.c_str());
  const uint8_t address6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  wall6.IsBlackHit(address6);
  return 0;
}
