// The client's overlay core: ClientCore over the core library's C exports.
// This is the one file that knows how the library is reached; the rest of
// the client sees only ClientCore.
#pragma once

#include <memory>

#include "TorvaneP2p/engine/ClientCore.h"

// A new core object, not started; null when it cannot be made.
std::unique_ptr<ClientCore> NewClientCore();
