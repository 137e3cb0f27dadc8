// What the transfer part of the client (download and upload slots, the
// auto-share thread, the authentication client's login) lends the engine.
// The engine runs without them: no slots, no transfer answers, no private
// mode. The transfer and authentication parts implement these and are
// attached to the client state before its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneP2p/engine/MsgThreadContext.h"
#include "peer_commands/peer_commands.h"
#include "platform/compat.h"

class TorvaneClientState;

// A resource of a running transfer, as PROM and TASK answer it.
struct RunningResource {
  int64_t size = 0;
  std::string link;
};

// Which transfer threads run now: the debug report and the auto-share
// guard read it.
struct TransferThreads {
  bool slots_built = false;        // the slot arrays exist
  int64_t auto_share_started = 0;  // when the auto-share slot's thread started
  std::vector<int> uploads;        // upload slots whose thread runs, auto-share slot left out
  std::vector<int> downloads;      // download slots whose thread runs
};

class ClientTransfers {
 public:
  virtual ~ClientTransfers() = default;

  // Window thread, in the start: the slot arrays for the clamped settings.
  // False when they cannot be made (the start then stops).
  virtual bool BuildSlots(TorvaneClientState& state) = 0;
  // Window thread, once the core runs.
  virtual void StartAutoShare(TorvaneClientState& state) = 0;
  // Window thread, in the stop, in this order: before the message thread
  // stops; after it; after the core stopped.
  virtual void StopAutoShareThread() = 0;
  virtual void StopAllTransferSlots() = 0;
  virtual void FreeSlots() = 0;

  // Message thread: QFND, UROK, ASKS, STZT, RPZT and GTJF lines.
  virtual void OnTransferLine(int verb, const PeerPacket& packet, std::string_view body) = 0;
  // Message thread: the resources of busy Zt slots (the auto-share slot
  // left out), at most `max`.
  virtual std::vector<RunningResource> RunningUploads(size_t max) = 0;
  virtual std::vector<RunningResource> RunningDownloads(size_t max) = 0;
  // Window thread, on WM_SCHEDULE_TASKS: gives the first runnable task a
  // free download slot.
  virtual void ScheduleTasks(WPARAM wparam) { (void)wparam; }
  // Window thread.
  virtual TransferThreads Threads() { return {}; }
};

// The private-mode login of the start.
struct PrivateLoginOutcome {
  uint64_t network_key = 0;
  int64_t attribute_a = 0;  // its tens digit forbids downloads, its hundreds uploads
  PrivateLoginValues values;
};

class ClientAuthentication {
 public:
  enum class Result { kOk, kCannotStart, kRefused };
  virtual ~ClientAuthentication() = default;
  // Window thread: logs in to the authentication server (waiting for the
  // answer); the message text tells why it was refused.
  virtual Result Login(TorvaneClientState& state, PrivateLoginOutcome* outcome, std::string* message) = 0;
  // Stops the client and waits for its thread.
  virtual void Stop() = 0;
  // Window thread, while the client runs: the session's state (above 9:
  // logged in; 0 once the thread ended).
  virtual uint16_t GetState() const = 0;
  // Traffic to report; the logged-in flag.
  virtual bool AddTraffic(int64_t download, int64_t upload) = 0;
  virtual bool ThreadRunning() const = 0;
  virtual bool LoggedIn() const = 0;
  // The network key of the latest login.
  virtual uint64_t NetworkKey() const = 0;
  // Whether the server sent attribute values, and the value the permitted
  // flags are taken from.
  virtual bool HasAttributes() const = 0;
  virtual int64_t AttributeValue() const = 0;
  // The user value of the latest login (the private nimb request's).
  virtual int64_t UserValue() const = 0;
};
