// Shared pieces of the client state tests: a temporary folder, a window sink
// that records what the state asks of its window, and small file helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "TorvaneP2p/data/ClientWindowSink.h"

namespace client_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  // The folder with a final "/".
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

struct SinkEvent {
  enum Kind { kPost, kMessage, kAsk, kClipboard, kQuit };
  Kind kind;
  uint32_t message = 0;  // kPost
  std::string text;      // kMessage, kAsk, kClipboard
  uint32_t delay_ms = 0; // kQuit
};

// Records every call; questions are answered with `answer`.
class QueueSink : public ClientWindowSink {
 public:
  void PostWindowMessage(uint32_t message, WPARAM, LPARAM) override;
  void ShowMessage(const std::string& text) override;
  bool AskOkCancel(const std::string& text) override;
  void SetClipboardText(const std::string& text) override;
  void PostQuit(uint32_t delay_ms) override;

  // Waits (up to `timeout`) for the next event and removes it.
  bool WaitNext(SinkEvent& out, std::chrono::milliseconds timeout);
  std::vector<SinkEvent> TakeAll();

  bool answer = true;

 private:
  void Push(SinkEvent event);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SinkEvent> events_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// The permission bits of a file.
unsigned FileMode(const std::string& path);

// The folder of the tree's shipped program files (with "torvaneset/" and
// "lang8/" in it).
std::string ShippedFolder();

// The Zt link of a made-up file (no such file exists); `seed` makes its
// hashes.
std::string MadeLink(const std::string& name, int64_t size, uint64_t seed = 7);

}  // namespace client_test
