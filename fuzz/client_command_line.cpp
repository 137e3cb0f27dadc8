// The client's command line as the program receives it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TorvaneP2p/data/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseCommandLine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
