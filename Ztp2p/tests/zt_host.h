// The few steps a host program takes to seed or download one file through
// a transfer core, shared by the rig tests and the seed/download tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ztp2p/KX_ZtCore2.h"

namespace zt_host {

// Hashes `path` and writes its "<path>.zt"; the file's Zt link, empty on
// failure.
std::string MakeSeedFiles(const std::string& path);

struct CoreOptions {
  uint8_t family = 4;
  uint16_t basePort = 47100;
  uint16_t portChannels = 4;
  uint8_t compression = 0;
  bool autoRename = true;
  bool udpOffload = true;
  int64_t saveInterval = ztp2p::KX_ZtDirFile::kProgressSaveIntervalSeconds;
  // The private network's transfer key; all zero is the open network's.
  uint8_t transferKey[32] = {};
};

// Reads a transfer key file: the key's 32 bytes in order as 64 hexadecimal
// digits (either case), blanks and line ends around them allowed. False for
// a missing file or any other content.
bool ReadTransferKeyFile(const std::string& path, uint8_t key[32]);

// Sets the task from the link in `folder` (ending in "/"), local-network
// mode, no gateway mapping, and starts the core; false when it did not start.
bool StartCore(ztp2p::KX_ZtCore2& core, const std::string& link, const std::string& folder, bool seed,
               const CoreOptions& options);

// "10.0.0.1:47100" or "[fec0::1]:47100"; false for anything else.
bool ParseEndpoint(const std::string& text, Endpoint* out);
// Adds the seeds to the core's peer table and asks for a maintenance pass.
void AddSeeds(ztp2p::KX_ZtCore2& core, const std::vector<Endpoint>& seeds);

// Flips one byte in every block of the file (a seed that serves bad data).
bool CorruptEveryBlock(const std::string& path, int64_t size);

}  // namespace zt_host
