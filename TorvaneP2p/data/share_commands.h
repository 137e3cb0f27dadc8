// What the share command hands its two views and takes back from them: the
// share editor (shown while the client is stopped, over the share list
// itself) and the share report (shown while it runs, over a copy, where
// only the auto-share file can be chosen). The views are the window's; the
// client state runs the command's logic around them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneP2p/data/client_records.h"

// The editor's dirty flag and its auto-share members, filled from the
// client state before it is shown and read back after OK.
struct ShareEditorState {
  uint8_t dirty = 0;  // records added or changed since the last processing
  uint8_t auto_share_on = 0;
  int64_t auto_share_start = 0;
  int64_t auto_share_seconds = 0;  // 0 without end
  KX_UResourceClass auto_share_file;
};

// Shows the editor; true when it was closed with OK.
using ShareEditorView = std::function<bool(ShareEditorState&)>;

struct ShareReportChoice {
  KX_UResourceClass file;
  int64_t share_seconds = 0;
};
// Shows the report over a copy of the share list; `choose_mode` 1 lets the
// user choose the auto-share file, 0 only lists. The choice, or nullopt.
using ShareReportView =
    std::function<std::optional<ShareReportChoice>(const std::vector<KX_UResourceClass>& shares, int choose_mode)>;

// Empty when the file can be kept in the share list and its files; else
// why not, in words. The share list, "tmpshare.txt" and "autoshare.txt"
// are line files with separators of their own, and a name must be one
// file name on disk.
std::string ShareFileRefusal(std::string_view folder, std::string_view name);

// The editor's share time as it is stored: negative is 0 (without end), a
// time from 1 to 599 seconds is 600.
int64_t StoredEditorShareSeconds(int64_t chosen);
