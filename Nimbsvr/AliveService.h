// What the UDP alive service answers: a file probe for a served file whose
// name hash and both check words are right gets the file's size back; a
// sub-site probe with good checks gets the address and port of the sub-site
// it names. Anything else gets no answer. Handed its tables, so tests run it
// without sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "Nimbsvr/KX_SubSite.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/alive_datagrams.h"
#include "base/endpoint.h"

struct AliveEnvironment {
  const NimbFileTable* files = nullptr;
  KX_SubSite* sub_sites = nullptr;
  uint64_t start_values[2] = {};
  int32_t max_sub_servers = 0;  // 0: sub-site probes are not served
};

class AliveService {
 public:
  enum class Outcome { kBad, kNoAnswer, kAnswer };

  AliveService() = default;
  explicit AliveService(const AliveEnvironment& environment) : environment_(environment) {}

  // Handles one datagram from `from`; on kAnswer `answer` holds the reply.
  Outcome Handle(std::span<const uint8_t> datagram, const Endpoint& from, alive::Answer* answer);

 private:
  Outcome HandleFileProbe(std::span<const uint8_t> datagram, const Endpoint& from, alive::Answer* answer);
  Outcome HandleSubSiteProbe(std::span<const uint8_t> datagram, alive::Answer* answer);

  AliveEnvironment environment_;
  std::shared_ptr<const NimbFileView> view_;  // the calling thread's own view of the table
};
