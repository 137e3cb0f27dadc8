// Numeric ids of the window programs' commands inside wx. The programs keep
// their own command numbers (menu commands from 32771 on), but wx takes
// menu item ids only below 32767: numbers from there on are moved down into
// a free range by WxCommandId, the same way in every program.
#pragma once

inline constexpr int kWxCommandIdLimit = 0x7FFF;
inline constexpr int kWxCommandIdShift = 0x7000;

constexpr int WxCommandId(int command) { return command >= kWxCommandIdLimit ? command - kWxCommandIdShift : command; }
