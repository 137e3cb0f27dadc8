// Helpers of the console's tests: running the connection's timer until a
// condition holds, and looking at its rows.
#pragma once

#include <functional>
#include <string>

#include "TRCmd/TRCmdConnection.h"

// Runs the connection's timer (as the window would, but back to back) until
// `done` holds or `timeout_ms` passes.
bool TickUntil(TRCmdConnection& connection, const std::function<bool()>& done, int timeout_ms = 8000);
// The first row from `from` on of `type` whose line contains `text`, or -1.
int FindRow(const TRCmdConnection& connection, const std::string& type, const std::string& text, size_t from = 0);
// Every row, one a line, for failure messages.
std::string RowsText(const TRCmdConnection& connection);
// True when the line begins with a time text "hh:mm:ss MM-DD-YYYY" and two blanks.
bool StartsWithTimeText(const std::string& line);
