// The tool's side of the servers' status blocks: a read-only copy of a
// block's words, and the one-shot command word. Each call opens the block,
// does its one thing and lets it go again. Nothing here reads past the end
// of the mapped view, and nothing trusts a block that the running service
// did not make: the opener accepts only a block owned by itself, by root or
// by the user the service runs as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StatusBlockPlace {
  std::string name;        // "Global\..." block name
  size_t bytes = 0;        // the layout's size: a smaller block is refused
  int64_t trusted_owner = -1;  // uid of the service's process, -1 unknown
};

enum class BlockAccess {
  kOpened,
  kMissing,        // no block of that name
  kNotInGroup,     // the block's group does not admit the operator
  kForeignOwner,   // made by a user other than the running service's
  kTooSmall,       // smaller than the layout
  kOtherFailure,   // could not be opened or mapped for another reason
};

struct StatusBlockCopy {
  BlockAccess access = BlockAccess::kMissing;
  std::vector<int64_t> words;  // the whole layout when opened
  std::string detail;          // for the operator when not opened
};

// Copies the block's words (each read once, atomically).
StatusBlockCopy ReadStatusBlock(const StatusBlockPlace& place);

enum class CommandResult {
  kWritten,
  kPending,      // the server has not yet taken the previous command
  kNoBlock,      // see `detail`
};

struct CommandOutcome {
  CommandResult result = CommandResult::kNoBlock;
  BlockAccess access = BlockAccess::kMissing;
  int64_t pending = 0;  // the command still waiting, for kPending
  std::string detail;
};

// Leaves `value` in the command word at byte `offset`, only when the word is
// empty: the server takes a word with an atomic exchange, so a command is
// neither lost (it never overwrites one the server has not taken) nor taken
// twice.
CommandOutcome WriteCommandWord(const StatusBlockPlace& place, size_t offset, int64_t value);
