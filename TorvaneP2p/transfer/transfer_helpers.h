// What the transfer threads and the request handlers share: the name hash
// that peers compare, the check that keeps names from links and peers out of
// paths, the fields of a Zt link, and the setup of a transfer core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text_hashes/core_string_hash.h"  // the name hash of QFND lines
#include "TorvaneP2p/transfer/TaskSlotContext.h"
#include "transfer_formats/zt_types.h"

class TorvaneClientState;


// True when a name from a link or a peer may not become a file name: empty,
// or holding "/", "\", "..", or a control byte.
bool IsUnsafeFileName(std::string_view name);

// The fields of a Zt link, nullopt when it does not split or has no name.
struct ZtLinkFields {
  std::string name;
  int64_t size = 0;
  ztp2p::ZtHash3 quick{};
  ztp2p::ZtHash3 total{};
  uint64_t QuickFold() const { return quick.word[0] ^ quick.word[1] ^ quick.word[2]; }
  uint64_t TotalFold() const { return total.word[0] ^ total.word[1]; }
};
std::optional<ZtLinkFields> SplitZtLink(std::string_view link);

// The transfer port before the run's offset: (size mod 1200) + the base
// port when that lies in 2000 to 59999, else 0.
uint16_t TransferPortBase(int64_t size, int32_t basic_port);

// Makes, configures and starts the transfer core of a slot for the file
// `folder` + `name` (seed or download). The core is left in `slot.core`
// even when it did not start; false then.
bool StartSlotCore(TorvaneClientState& state, TaskSlotContext& slot, const std::string& name,
                   const std::string& folder, const ZtLinkFields& link, bool seed, bool ipv6);

// Adds a seed (16-byte address as the overlay core gives it) to a core.
void AddCoreSeed(ZtCoreHandle* core, bool ipv6, const uint8_t* address16, uint16_t port);
// Adds and clears the slot's extra seeds of port `min_port` or more. The
// caller holds the slot's lock.
int DrainExtraSeeds(TaskSlotContext& slot, uint16_t min_port);
// Records an asker's transfer port as an extra seed of a slot (first free
// entry). The caller holds the slot's lock.
bool RecordExtraSeed(TaskSlotContext& slot, bool ipv6, const uint8_t* address16, uint16_t port);

// Channels of a core that are open now (port and pasv); not the count of
// connections made so far, which never falls.
int32_t ActiveChannels(ZtCoreHandle* core);
// Percent of the blocks a core holds (0 to 100).
float FinishedPercent(ZtCoreHandle* core);
// Stops and frees the slot's transfer core under the slot's lock.
void FreeSlotCore(TaskSlotContext& slot);
