// Ownership of the cores the node makes through the overlay core's and the
// transfer library's exports: each is freed by its library.
#pragma once

#include <memory>

#include "TorvaneCore/include/torvane_core.h"
#include "Ztp2p/include/ztp2p.h"

struct OverlayCoreFree {
  void operator()(KXNcNetCore* core) const { TorvaneCore_FreeCore(core); }
};
using OwnedOverlayCore = std::unique_ptr<KXNcNetCore, OverlayCoreFree>;

// Freeing a transfer core stops it first.
struct TransferCoreFree {
  void operator()(ZtCoreHandle* core) const { TZT2_FreeP2PCore(core); }
};
using OwnedTransferCore = std::unique_ptr<ZtCoreHandle, TransferCoreFree>;
