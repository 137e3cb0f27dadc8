#include "Nimbsvr/AliveService.h"

#include <cstring>

AliveService::Outcome AliveService::Handle(std::span<const uint8_t> datagram, const Endpoint& from,
                                           alive::Answer* answer) {
  if (datagram.size() == alive::kFileProbeBytes) return HandleFileProbe(datagram, from, answer);
  if (datagram.size() == alive::kSubSiteProbeBytes) return HandleSubSiteProbe(datagram, answer);
  return Outcome::kBad;
}

AliveService::Outcome AliveService::HandleFileProbe(std::span<const uint8_t> datagram, const Endpoint& from,
                                                    alive::Answer* answer) {
  const std::optional<alive::FileProbe> probe = alive::FileProbe::Decode(datagram);
  const NimbFileTable* files = environment_.files;
  if (!probe || files == nullptr || !files->Allocated()) return Outcome::kBad;
  files->Refresh(view_);
  const ServedFile* file = view_ ? files->FileOf(*view_, probe->index) : nullptr;
  if (file == nullptr || file->name_hash != probe->name_hash ||
      probe->quick_check !=
          alive::FileQuickCheck(file->quick, environment_.start_values[0], environment_.start_values[1]) ||
      probe->total_check != alive::FileTotalCheck(file->total))
    return Outcome::kBad;
  alive::FileAnswer reply;
  reply.prober = from;
  reply.index = probe->index;
  reply.size = file->size;
  *answer = reply.Encode();
  return Outcome::kAnswer;
}

AliveService::Outcome AliveService::HandleSubSiteProbe(std::span<const uint8_t> datagram, alive::Answer* answer) {
  if (environment_.max_sub_servers <= 0 || environment_.sub_sites == nullptr) return Outcome::kBad;
  const std::optional<alive::SubSiteProbe> probe = alive::SubSiteProbe::Decode(datagram);
  if (!probe) return Outcome::kBad;
  environment_.sub_sites->CountValidProbe();
  SubSiteEntry site;
  if (!environment_.sub_sites->FindSubSiteById(probe->id, &site)) return Outcome::kNoAnswer;
  alive::SubSiteAnswer reply;
  reply.id = probe->id;
  reply.request = probe->request;
  reply.ipv6 = site.ipv6 != 0;
  std::memcpy(reply.address, site.address, sizeof reply.address);
  reply.port = site.port;
  *answer = reply.Encode();
  return Outcome::kAnswer;
}
