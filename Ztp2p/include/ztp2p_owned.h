// A C++ owner for a transfer core made through the exports of ztp2p.h: the
// core is freed by the library that made it, which stops it first.
#pragma once

#include <memory>

#include "Ztp2p/include/ztp2p.h"

struct TransferCoreFree {
  void operator()(ZtCoreHandle* core) const { TZT2_FreeP2PCore(core); }
};
using OwnedTransferCore = std::unique_ptr<ZtCoreHandle, TransferCoreFree>;
