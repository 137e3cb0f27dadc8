// Short sounds of the client (a node arrives, a download finished), played
// through the desktop's sound service. A desktop without one plays nothing
// and the client goes on.
#pragma once

#include <string>

struct ca_context;

class SoundPlayer {
 public:
  SoundPlayer();
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Starts playing the file and returns at once; false when it cannot be
  // played (no such file, no sound service).
  bool Play(const std::string& path);

 private:
  ca_context* context_ = nullptr;
};
