// The client's per-user data folder ("TorvaneP2p/" in the user's data
// folder, $XDG_DATA_HOME or ~/.local/share) with its settings folder
// "torvaneset/", filled from the program folder's shipped copies on first
// start, and the checks at the end of start-up.
#pragma once

#include <string>

class TorvaneClientState;

// Finds or creates the data folder, keeps it (and the paths under it) in the
// state, and copies the missing shipped settings files. True when the data
// folder exists; the start-up goes on either way.
bool PrepareDataFolder(TorvaneClientState& state);
// The same under another user data folder (a headless client's own).
bool PrepareDataFolderAt(TorvaneClientState& state, const std::string& user_folder);
// The data folder (ending in "/") that PrepareDataFolderAt keeps for
// `user_folder`.
std::string DataFolderFor(const std::string& user_folder);
// Whether two paths name one folder: each is taken by its canonical path
// (absolute, links resolved, against this process's working folder), so a
// relative or linked path and the absolute one agree. False when either is
// empty.
bool SameFolder(const std::string& a, const std::string& b);
// The canonical path of `folder`, without a trailing separator; the
// absolute path when it cannot be resolved.
std::string CanonicalFolder(const std::string& folder);

// Loads the deny list, makes the settings files writable and proves the
// settings folder can be written. When it cannot: shows the explanation,
// posts a quit and returns false. Otherwise starts the core when automatic
// connection is on, or opens the share editor for pending shares on the
// day the client does that.
bool CheckConfigFiles(TorvaneClientState& state);
