// The commands the tool leaves for a running server in its status block's
// command word. Each returns whether the word was written and the row the
// service tab lists for the operator (also when nothing was written, saying
// why).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TorvaneAdmin/status_blocks.h"

struct RemoteCommandReport {
  bool written = false;
  std::string row;  // CR LF between the sentences of one row
};

inline constexpr size_t kNimbCommandOffset = 800;   // word 100
inline constexpr size_t kAuthControlOffset = 640;

// Makes the serving node reload its served-file list.
RemoteCommandReport SendNimbReloadCommand(int32_t nimb_state, const StatusBlockPlace& place);
// Makes the authentication server close every session.
RemoteCommandReport SendAuthBanAllCommand(int32_t auth_state, const StatusBlockPlace& place);
// The number the operator typed (blanks around it, anything after the
// number ignored); nullopt for no number or 0.
std::optional<int64_t> ReadAuthCommandNumber(const std::string& typed);
// Leaves `number` (not 0) in the authentication server's control word.
RemoteCommandReport SendAuthCommand(int32_t auth_state, int64_t number, const StatusBlockPlace& place);
