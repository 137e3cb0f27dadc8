#include "Ztp2p/ZtUdpOffload.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <strings.h>
#include <sys/socket.h>

#include "platform/library_log.h"

namespace ztp2p {

namespace {

// One notice a kind for the whole process: every core meets the same kernel.
std::atomic<bool> g_sendRefusalLogged{false};
std::atomic<bool> g_receiveRefusalLogged{false};
constexpr const char* kNoSendOffload = "sends without UDP segmentation offload";
constexpr const char* kNoReceiveOffload = "receives without UDP receive offload";

void LogOnce(std::atomic<bool>& logged, const char* what, int error) {
  if (logged.exchange(true)) return;
  LibraryLog("Warning: the transfer core %s (%s); it uses one system call a batch of datagrams instead",
             what, std::strerror(error));
}

}  // namespace

bool ZtOffloadAllowedByEnvironment() {
  const char* v = std::getenv(kZtOffloadVariable);
  if (v == nullptr) return true;
  return !(std::strcmp(v, "0") == 0 || strcasecmp(v, "off") == 0 || strcasecmp(v, "no") == 0);
}

ZtOffloadMode ZtProbeUdpOffload(SOCKET socket, bool wanted) {
  ZtOffloadMode mode;
  if (socket == INVALID_SOCKET) return mode;
  if (!wanted) {
    // A socket handed over from an earlier run may still coalesce, and a
    // reader that does not split would take a run for one long datagram.
    const int off = 0;
    setsockopt(socket, SOL_UDP, UDP_GRO, &off, sizeof(off));
    return mode;
  }
  // A segment size of 0 sets no default for the socket: each send names its
  // own. The call only shows that the kernel knows the option.
  const int no_default = 0;
  if (setsockopt(socket, SOL_UDP, UDP_SEGMENT, &no_default, sizeof(no_default)) == 0)
    mode.send = true;
  else
    LogOnce(g_sendRefusalLogged, kNoSendOffload, errno);
  const int on = 1;
  if (setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0)
    mode.receive = true;
  else
    LogOnce(g_receiveRefusalLogged, kNoReceiveOffload, errno);
  return mode;
}

void ZtLogSendOffloadRefused(int error) { LogOnce(g_sendRefusalLogged, kNoSendOffload, error); }

}  // namespace ztp2p
