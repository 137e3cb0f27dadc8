// File-system names. Inside the programs every path is UTF-8 and may be
// written with "\" as the system's own texts do ("Config\server.ini"); the
// file-system calls turn it into a native path here, at one place.
#pragma once

#include <string>
#include <string_view>

// "\" becomes "/". Nothing else changes.
std::string ToNativePath(std::string_view utf8_path);

// Full path of the running program's file. False when it cannot be read.
bool GetProgramFilePath(std::string& out);

// The per-user application data folder: $XDG_DATA_HOME, else
// $HOME/.local/share, with a trailing "/". Empty when neither is known.
std::string GetUserDataFolder();
