// What the client state asks of its window. The state holds no window: the
// window program implements this interface with wx events, tests with a
// queue. Worker threads only ever post; the other calls come from the window
// thread, during start-up and commands.
#pragma once

#include <cstdint>
#include <string>

#include "platform/compat.h"

// Private window messages of the main window, all posted, never sent.
inline constexpr uint32_t WM_RESOURCE_LIST_CHANGED = 0x43C;  // search results changed
inline constexpr uint32_t WM_PLAY_NODE_SOUND = 0x43D;
inline constexpr uint32_t WM_LOG_QUEUED = 0x43E;              // lines wait in the log line queue
inline constexpr uint32_t WM_SCHEDULE_TASKS = 0x43F;          // run the task scheduler
inline constexpr uint32_t WM_OPEN_SHARE_DIALOG = 0x440;
inline constexpr uint32_t WM_START_CORE = 0x446;
inline constexpr uint32_t WM_STOP_CORE = 0x447;
inline constexpr uint32_t WM_NEW_TASK_FROM_CLIPBOARD = 0x8065;

// wParam and lParam of WM_SCHEDULE_TASKS when the timer or the scheduler
// posts it (a download thread that ends posts its slot index instead).
inline constexpr WPARAM kScheduleFromTimer = 888;

class ClientWindowSink {
 public:
  virtual ~ClientWindowSink() = default;

  // Any thread. Queues the message for the window thread and returns.
  virtual void PostWindowMessage(uint32_t message, WPARAM wParam, LPARAM lParam) = 0;

  // Window thread only.
  // A message box with an OK button; returns when it is closed.
  virtual void ShowMessage(const std::string& text) = 0;
  // A question with OK and Cancel; true for OK.
  virtual bool AskOkCancel(const std::string& text) = 0;
  // Puts UTF-8 text on the clipboard as Unicode text.
  virtual void SetClipboardText(const std::string& text) = 0;
  // Ends the program's message loop after `delay_ms` milliseconds.
  virtual void PostQuit(uint32_t delay_ms) = 0;
};
