// The command thread: it owns every session the listen thread admitted and
// serves them through the protocol (NimbCmdProtocol). It learns which
// sessions have input from epoll, so an idle session costs it nothing; a
// pass runs at least every kPassMs, so that sessions waiting for their work
// thread are looked at and the record shows the thread alive, and every
// kCheckPassMs a pass checks the time-outs of every session.
//
// The thread gives each new connection its slot, so that only it ever
// closes a session; a new session is greeted as soon as the thread takes it. A session that
// waits for its work thread is taken out of the input wait until it is
// answered; the lines it sent meanwhile are handled after the answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Nimbsvr/NimbThread.h"
#include "base/EpollSet.h"
#include "base/OwnedSocket.h"
#include "base/endpoint.h"

class CmdSessionTable;
class NimbCmdProtocol;
struct CmdSession;

class MainCmdThread : public NimbThread {
 public:
  static constexpr uint32_t kPassMs = 40;
  // Every 40th pass checks the time-outs.
  static constexpr uint32_t kCheckPassMs = 40 * kPassMs;

  explicit MainCmdThread(CmdSessionTable& sessions) : sessions_(sessions) {}
  ~MainCmdThread() override { Stop(kPassMs / 2); }

  // Makes the thread's wait set and gives it its protocol; before the
  // listen thread starts. False when the system refused.
  bool Prepare(NimbCmdProtocol* protocol);
  // Connections the listen thread may leave waiting for the thread.
  static constexpr size_t kMaxWaitingConnections = 1024;

  // Hands an admitted connection to the thread (listen thread), which gives
  // it a session slot (see CmdSessionTable::ChooseSlotFor) or closes it.
  // False when too many wait already (the connection is left to the
  // caller).
  bool AddConnection(OwnedSocket& connection, const Endpoint& peer, const Endpoint& local);
  // Makes the thread look at its waiting sessions now (any thread).
  void WakeUp() { Wake(); }

 protected:
  void Run() override;
  void Wake() override { waits_.Wake(); }

 private:
  struct NewConnection {
    OwnedSocket socket;
    Endpoint peer;
    Endpoint local;
  };

  void TakeNewSessions();
  // A slot for the connection, made free by closing the oldest session that
  // has not logged in when the table is full; -1 when it gets none.
  int32_t SlotForConnection(const NewConnection& connection);
  void ServeSession(int32_t slot, uint32_t events);
  // False when the session must close.
  bool ReceiveInput(CmdSession& session);
  void ServeWaitingSessions();
  void CheckPass();
  // Acts on the state the protocol left a session in.
  void Settle(int32_t slot);
  void CloseSession(int32_t slot);
  bool IsWaiting(int32_t slot) const;

  CmdSessionTable& sessions_;
  NimbCmdProtocol* protocol_ = nullptr;
  EpollSet waits_;  // the sessions; woken for new sessions, work-thread news and a stop
  std::mutex pending_lock_;  // guards pending_; taken by the listen and command threads
  std::vector<NewConnection> pending_;
  // Command thread only:
  std::vector<NewConnection> taking_;
  std::vector<int32_t> waiting_;   // sessions waiting for their work thread
  std::vector<int32_t> received_;  // sessions that received bytes in this pass
  uint32_t last_check_tick_ = 0;
};
