// A folder whose file system fails as a user's disk does: a tmpfs of a few
// bytes that fills, or a read-only bind mount of the folder itself. The
// mount lives in a private mount namespace of one thread, so nothing else
// on the machine (other tests, other helpers) sees it, and it goes when
// the thread ends. Needs root (CAP_SYS_ADMIN); without it the body does not
// run and `why` says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rig {

enum class FolderFault {
  kSmallTmpfs,  // a tmpfs of `bytes` mounted on the folder
  kReadOnly,    // the folder bound onto itself read-only
};

// Runs `body` on a thread that sees `folder` (which must exist) with the
// fault; threads it starts see it too. False, with the reason in `why`,
// when the mount could not be made.
bool RunWithFolderFault(const std::string& folder, FolderFault fault, int64_t bytes, const std::function<void()>& body,
                        std::string* why);

// Fills the file system of `folder` with one file until it is full; the
// bytes written.
int64_t FillFolder(const std::string& folder);

}  // namespace rig
