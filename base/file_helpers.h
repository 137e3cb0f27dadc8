// UTF-8 file and path helpers. Every path is UTF-8 and may use "\" or "/";
// each helper turns it into a native path at its one system call. Paths
// longer than kMaxPathBytes are refused before any call. None of the helpers
// writes a message; each reports by its result only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr size_t kMaxPathBytes = 1279;

bool DeleteFileUtf8(const char* path);
// Renames or moves a file. An existing target is never replaced: false then.
bool RenameFileUtf8(const char* old_path, const char* new_path);
// Creates one directory: false when it exists already or its parent is missing.
bool CreateDirectoryUtf8(const char* path);
// True for every existing file and directory.
bool FileExistsUtf8(const char* path);
// True when the entry was found; `size` (optional) gets its size.
bool GetFileSizeUtf8(const char* path, uint64_t* size);
// fopen of the native path with `mode` (at most 16 characters). Null on failure.
FILE* OpenFileUtf8(const char* path, const char* mode);
FILE* OpenFileUtf8ReadBinary(const char* path);
// Status of an open file: size and modification time (seconds since 1970 UTC).
bool StatOpenFile(FILE* file, uint64_t* size, int64_t* modified);
// The hidden attribute has no meaning on Linux (hidden files are a naming
// convention here, and renaming would break every caller that keeps the
// path): for an existing entry this succeeds and changes nothing; false when
// the entry cannot be read.
bool HideFileUtf8(const char* path);
// Creates every missing directory along the path; the first component (the
// root "/" or a relative path's first folder) is never created.
bool CreateDirectoryPath(const char* path);
// Folder of the running program with its trailing separator. On failure
// stores "./" and returns false.
bool GetProgramDirectory(std::string& out);
