// A download killed and resumed, seen from the downloading host of the test
// rig: the bytes its interfaces received, a SIGKILL sent as soon as a given
// number of them is in, and how much of a file a partial download still
// lacks, in whole transfer blocks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/rig/net_rig.h"

namespace client_test {

// Bytes received by the interfaces of host `host`, loopback left out.
int64_t HostReceivedBytes(rig::NetRig& rig, int host);

// Kills process `pid` with SIGKILL once host `host` has received `bytes`
// more than when this was made; a thread inside the host's namespace looks
// every millisecond, so the kill lands in the middle of a fast transfer.
class KillOnReceived {
 public:
  KillOnReceived(rig::NetRig& rig, int host, pid_t pid, int64_t bytes);
  ~KillOnReceived();
  bool Killed() const { return killed_.load(); }

 private:
  void Watch();
  const pid_t pid_;
  const int64_t bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  rig::NsThread thread_;
};

// The bytes of `source` that a download into `target` does not hold yet:
// the blocks of the final file, or else of its data file "<target>.zt$",
// that differ from the source's; the whole source when neither is there.
int64_t MissingBytes(const std::string& source, const std::string& target);

// The most a resumed download may receive: what was missing, the packet
// headers on it, and a few blocks fetched twice or in flight at the kill.
int64_t ResumeAllowance(int64_t missing);

}  // namespace client_test
