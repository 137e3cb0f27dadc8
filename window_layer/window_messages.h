// Window messages from worker threads. A worker never touches a control: it
// posts a numbered message (0x43C, 0x43E, ...) with two words, and the window
// thread handles it in posting order. State classes that need no display post
// through the WindowMessageSink interface; the window implements it with wx
// events, tests with a queue of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include <wx/event.h>

#include "platform/compat.h"

class WindowMessageSink {
 public:
  virtual ~WindowMessageSink() = default;
  // Safe from any thread. False when the message cannot be delivered (the
  // window is gone).
  virtual bool PostWindowMessage(uint32_t message, WPARAM wparam, LPARAM lparam) = 0;
};

// The event that carries one message: its id is the message number, its
// payload the two words.
struct WindowMessageWords {
  WPARAM wparam = 0;
  LPARAM lparam = 0;
};
wxDECLARE_EVENT(EVT_WINDOW_MESSAGE, wxThreadEvent);

// Posts to a wx event handler (normally the window). The window calls
// Detach before it goes, after which posts are dropped with false.
class WxWindowMessageSink final : public WindowMessageSink {
 public:
  explicit WxWindowMessageSink(wxEvtHandler* target) : target_(target) {}
  bool PostWindowMessage(uint32_t message, WPARAM wparam, LPARAM lparam) override;
  void Detach();

 private:
  // Guards target_: taken by every posting thread and by the window thread in
  // Detach, so no post reaches a handler that is being destroyed.
  std::mutex lock_;
  wxEvtHandler* target_;
};

// Routes message `message` arriving at `window` to `handler` on the window
// thread.
void BindWindowMessage(wxEvtHandler& window, uint32_t message, std::function<void(WPARAM, LPARAM)> handler);
