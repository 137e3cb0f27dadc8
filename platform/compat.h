// Small vocabulary shared by every folder: the socket handle, the message
// numbers and the word types that the programs pass between threads.
#pragma once

#include <cstdint>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Base of the programs' own thread and window message numbers.
inline constexpr uint32_t WM_USER = 1024;
// Asks a thread's message loop to end.
inline constexpr uint32_t WM_QUIT = 0x0012;

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
