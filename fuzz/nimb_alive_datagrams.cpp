// The serving node's UDP alive datagrams: each input is handed to the alive
// service (with one served-file table and a sub-site table) from an IPv4 and
// an IPv6 prober, and through every decoder. A probe that decodes encodes
// back to the same bytes; an answer is only ever a full answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "Nimbsvr/AliveService.h"
#include "fuzz/fuzz_input_file.h"

namespace {

struct Tables {
  NimbFileTable files;
  KX_SubSite sites;
  Tables() {
    files.Allocate(4, false);
    const char lines[] = "3:4:8080*10.1.2.3\n4:6:9000*fec0::7\n";
    sites.LoadSubSiteList(FuzzInputFile(reinterpret_cast<const uint8_t*>(lines), sizeof lines - 1).c_str(), 4);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tables tables;
  const std::span<const uint8_t> input(data, size);
  if (const auto probe = alive::SubSiteProbe::Decode(input)) {
    if (std::memcmp(probe->Encode().data(), data, size) != 0) __builtin_trap();
  }
  if (const auto probe = alive::FileProbe::Decode(input)) {
    const auto bytes = probe->Encode();
    if (std::memcmp(bytes.data() + 4, data + 4, size - 4) != 0) __builtin_trap();
  }
  alive::SubSiteAnswer::Decode(input);
  alive::FileAnswer::Decode(input, size > 0 && (data[0] & 1) != 0);
  AliveService service(AliveEnvironment{&tables.files, &tables.sites, {1, 2}, 4});
  const uint8_t loopback6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (const Endpoint& from : {Endpoint::V4(0x0A000001, 4000), Endpoint::V6(loopback6, 4000)}) {
    alive::Answer answer;
    if (service.Handle(input, from, &answer) == AliveService::Outcome::kAnswer &&
        !alive::SubSiteAnswer::Decode(answer))
      __builtin_trap();  // the file table is empty: only sub-sites can answer
  }
  return 0;
}
