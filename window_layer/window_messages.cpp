#include "window_layer/window_messages.h"

wxDEFINE_EVENT(EVT_WINDOW_MESSAGE, wxThreadEvent);

bool WxWindowMessageSink::PostWindowMessage(uint32_t message, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> hold(lock_);
  if (target_ == nullptr) return false;
  auto* event = new wxThreadEvent(EVT_WINDOW_MESSAGE, static_cast<int>(message));
  event->SetPayload(WindowMessageWords{wparam, lparam});
  wxQueueEvent(target_, event);
  return true;
}

void WxWindowMessageSink::Detach() {
  std::lock_guard<std::mutex> hold(lock_);
  target_ = nullptr;
}

void BindWindowMessage(wxEvtHandler& window, uint32_t message, std::function<void(WPARAM, LPARAM)> handler) {
  window.Bind(
      EVT_WINDOW_MESSAGE,
      [handler = std::move(handler)](wxThreadEvent& event) {
        const auto words = event.GetPayload<WindowMessageWords>();
        handler(words.wparam, words.lparam);
      },
      static_cast<int>(message));
}
