// File attributes and the desktop's Trash. Of the attributes the client
// knows (read-only, hidden, system) only read-only has a meaning here: the
// owner's write permission. Hidden and system read as clear, and setting
// them succeeds and changes nothing. Paths are UTF-8 and may use "\" or "/".
#pragma once

#include <cstddef>

// Makes the file writable by its owner (`reset` makes it a plain writable
// file, which is the same here). Writes nothing when nothing changes. False
// for a null path or an entry that cannot be read or changed.
bool SetNormalAttributesUtf8(const char* path, bool reset, bool hidden);
// Any of the outputs may be null. False when the entry cannot be read.
bool GetAttributeFlagsUtf8(const char* path, bool* read_only, bool* hidden, bool* system);
// Moves files to the Trash (the freedesktop Trash of the file's volume):
// `paths` holds `length` bytes, names separated by zero bytes. True when
// every named file was moved.
bool DeleteFilesToRecycleBin(const char* paths, size_t length);
