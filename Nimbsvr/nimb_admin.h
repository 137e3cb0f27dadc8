// What the administration verbs of the command protocol are handed: the
// node's values they change and the node's actions they ask for. The
// command thread runs the verbs; the values are plain numbers that other
// threads read as they stand, so the verbs store them atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Nimbsvr/nimb_status_texts.h"

struct NimbServerValues;
class KX_HtmlAdv;

// The threads whose priority an administrator may change ("RADM 18").
enum class NimbPriorityThread : int32_t { kListen = 1, kCommand = 2, kAlive = 3 };

struct NimbAdminEnvironment {
  // The node's own values (the configuration the protocol reads).
  NimbServerValues* values = nullptr;
  uint64_t start_values[2] = {};
  // Where "nsvrshot.txt" and "playcount.txt" are written, with its '/'.
  std::string program_folder;
  // The advertisement list ("ADUL" picks from it, "UAOP" lists and changes
  // it); null when the node keeps none.
  KX_HtmlAdv* adverts = nullptr;
  // Reloads "nimb8.txt": the number of files added.
  std::function<int32_t()> reload_list;
  // Reloads the four IP wall lists.
  std::function<void()> reload_walls;
  // Raises a thread above normal priority or sets it back; false when the
  // thread does not run or the system refused.
  std::function<bool(NimbPriorityThread thread, bool raise)> set_priority;
  // The figures of the status texts, as they stand.
  std::function<NimbStatusSources()> sources;
  // Broadcasts a message to the overlay network: the sessions reached, or
  // -1 when the overlay core does not run.
  std::function<int32_t(const std::string& text)> broadcast;
};
