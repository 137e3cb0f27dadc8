// Thread messages of the overlay core: posted (never sent) to the host's
// message thread and between the core's own threads.
#pragma once

#include <cstdint>

#include "platform/compat.h"

// A port session finished its core login (to the host, wParam 1, lParam the
// port slot index); inside the core: handle this one slot now.
inline constexpr uint32_t CoreSingleMsg = WM_USER + 101;  // 1125
// The daemon thread's periodic tick, about every 80 ms.
inline constexpr uint32_t CoreAllChangeMsg = WM_USER + 107;  // 1131
// The pool refused a packet, or a reliable packet of a pasv session was put:
// the host drains the pool at once.
inline constexpr uint32_t CoreBroadMsg = WM_USER + 111;  // 1135
// Wakes a message-loop thread so that it sees its stop flag.
inline constexpr uint32_t CoreWakeMsg = WM_USER;  // 1024

// The message numbers as the host asks for them: 0 for 0, else the number.
uint32_t CoreSingleMsgCode(uintptr_t any);
uint32_t CoreAllChangeMsgCode(uintptr_t any);
uint32_t CoreBroadMsgCode(uintptr_t any);
