// A C++ owner for a core made through the exports of torvane_core.h: the
// core is freed by the library that made it.
#pragma once

#include <memory>

#include "TorvaneCore/include/torvane_core.h"

struct OverlayCoreFree {
  void operator()(KXNcNetCore* core) const { TorvaneCore_FreeCore(core); }
};
using OwnedOverlayCore = std::unique_ptr<KXNcNetCore, OverlayCoreFree>;
