// The main window's small commands as operations of the client state: the
// window binds keys and clicks to them and shows what they log or return.
// Window thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TorvaneClientState;

// The welcome line of every start-up.
inline constexpr char kWelcomeLine[] = "Welcome to torvanep2p";
// The file the session dump is appended to, in the data folder.
inline constexpr char kSessionDumpFile[] = "nimbdump.txt";
// The auto-share thread can be ended this long after its start at the
// earliest.
inline constexpr int64_t kKillAutoShareAfterSeconds = 300;
// Keep-alives are sent only with a gap above this many seconds.
inline constexpr int32_t kMinNatKeepSeconds = 28;

// The protocol version, then the versions of the transfer library and the
// overlay core: three lines.
void LogVersionLines(TorvaneClientState& state);
// The timer's NAT keep-alive: with a gap (Nat_Timegap) above 28 seconds,
// once that gap has passed since the last, alternately to the odd and the
// even entries of the core's peer table. True when one was sent.
bool KeepNatAlive(TorvaneClientState& state, int64_t now);
// Ctrl+I: the local and mapped address and ports of the running core,
// logged; the line (empty while stopped) for the clipboard.
std::string ShowLocalAddress(TorvaneClientState& state);
// Ctrl+F: the auto-share resource's size, path and link, logged.
void ShowAutoShareInfo(TorvaneClientState& state);
// Ctrl+Alt+Shift+K: ends a running auto-share thread and removes the
// auto-share file, not within 300 seconds of the thread's start.
void KillAutoShare(TorvaneClientState& state, int64_t now);
// Ctrl+Alt+N: appends the core's sessions to "nimbdump.txt" of the data
// folder; false without a core.
bool DumpSessions(TorvaneClientState& state);
// Ctrl+Alt+D: flips the debug mode and logs the state report.
void ToggleDebugMode(TorvaneClientState& state);

// The timer's tick for the advertisement pane: every 61 to 90 ticks the
// next queued address is taken; one not on the deny list is logged and
// returned to be shown.
std::optional<std::string> NextAdvertisement(TorvaneClientState& state);

// A click in the result list: the result's name when the click is in the
// name column of a result row.
std::optional<std::string> ResultNameClicked(TorvaneClientState& state, int row, int column);
// Open website: the addresses of the chosen web-site results that begin
// "http:" or "https:" and that the deny list does not match.
std::vector<std::string> WebsitesToOpen(TorvaneClientState& state, const std::vector<int>& rows);
// Open folder: the first chosen task's save folder; with no task chosen the
// default save folder. Empty when the row is not in the list.
std::string TaskFolderToOpen(TorvaneClientState& state, const std::vector<int>& rows);
// The default save folder: Sys_DefaultSaveTo, else "download/" of the
// data folder; it ends with a separator.
std::string DefaultSaveFolder(const TorvaneClientState& state);
// A double click in the log: the line to put on the clipboard; nothing for
// an empty line, one longer than 3000 characters or no line.
std::optional<std::string> LogLineToCopy(const std::vector<std::string>& lines, int row);
