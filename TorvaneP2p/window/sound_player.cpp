#include "TorvaneP2p/window/sound_player.h"

#include <canberra.h>
#include <unistd.h>

SoundPlayer::SoundPlayer() {
  if (ca_context_create(&context_) != CA_SUCCESS) context_ = nullptr;
}

SoundPlayer::~SoundPlayer() {
  if (context_ != nullptr) ca_context_destroy(context_);
}

bool SoundPlayer::Play(const std::string& path) {
  if (context_ == nullptr || access(path.c_str(), R_OK) != 0) return false;
  return ca_context_play(context_, 0, CA_PROP_MEDIA_FILENAME, path.c_str(), nullptr) == CA_SUCCESS;
}
