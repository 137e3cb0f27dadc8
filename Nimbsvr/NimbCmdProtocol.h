// The command port's protocol logic for the sessions the command thread
// serves: the greeting, the framing of received bytes into lines, the
// login and file verbs, the sessions waiting for a work thread and the
// time-outs. It is handed its environment (the clock, a send call, a post
// call, the memory gates), so the same code runs against real sockets in
// the command thread and against a prepared session in tests and fuzzing.
//
// Each call leaves the session in the state that tells the thread what to
// do next: 7 reading lines, 4 waiting for its work thread (no input is
// taken then), 8 to be closed by the thread.
//
// Lines that arrive together are handled one after the other, in order;
// while a session waits for its work thread the lines behind its request
// stay in its buffer until the reply went out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/PeerTransferQueue.h"
#include "Nimbsvr/nimb_admin.h"
#include "Nimbsvr/nimb_login_guard.h"

class CmdSessionTable;
struct CmdSession;
struct NimbCommandLine;
struct NimbConfig;
struct NimbRadmArgument;
struct ZtWorkSlot;

struct NimbCmdEnvironment {
  std::function<int64_t()> now;    // seconds since 1970
  std::function<uint32_t()> tick;  // milliseconds
  // Answers a queued overlay transfer request with the busy reply. May be
  // null.
  std::function<void(const PeerTransferRequest&)> peer_busy;
  // Sends a whole line on the session's connection; false when it did not
  // all go out.
  std::function<bool(CmdSession&, std::string_view)> send;
  // Posts a thread message; false when the thread takes none.
  std::function<bool(uint32_t thread_id, uint32_t message)> post;
  // May a new file task start (CheckMemoryForTask)? And may the command
  // thread hand a file to a new work thread (LowMemoryGuard)?
  std::function<bool()> memory_for_task;
  std::function<bool()> low_memory_guard;
  // The thread's step text (the verb being handled). May be null.
  std::function<void(std::string_view)> step;
  // What the administration verbs change and ask for.
  NimbAdminEnvironment admin;
};

class NimbCmdProtocol {
 public:
  // A session waits at most this long for its work thread's core.
  static constexpr int64_t kWaitForCoreSeconds = 29;
  // Time-outs of a session reading lines, in seconds since its latest line.
  static constexpr int64_t kHalfLineSeconds = 35;
  static constexpr int64_t kIdleSeconds = 80;

  NimbCmdProtocol(const NimbConfig& config, CmdSessionTable& sessions, NimbFileTable& files, ZtWorkSlot* slots,
                  int32_t slot_count, NimbCmdEnvironment environment);

  // At the top of each pass: takes the served-file table's newest view.
  void RefreshFiles();
  // A new session (state 1): the greeting, then state 7 (8 when it failed).
  void Greet(CmdSession& session);
  // Handles the complete lines in the session's buffer (see above). A
  // buffer that is full without a line end closes the session.
  void TakeLines(CmdSession& session);
  // A session in state 4: answers it once its work thread's core runs, the
  // work thread gave up, or the wait is over.
  void CheckWaiting(CmdSession& session);
  // The time-outs of a session in state 7 on a check pass; `bytes_arrived`
  // tells whether it received anything in this pass.
  void CheckTimeouts(CmdSession& session, bool bytes_arrived);

  // The queue of overlay transfer requests this protocol drains; null: none.
  void SetPeerRequests(PeerTransferQueue* queue) { peer_requests_ = queue; }
  // Hands each queued overlay request to an idle work thread, whose thread
  // answers the peer once its core runs; a request for a file already being
  // served is dropped, one that finds no idle thread gets the busy reply.
  void DrainPeerRequests();

  // Logs the failed logins not logged yet once their interval is over.
  void FlushLoginLog() { login_guard_.FlushLog(env_.now()); }

  // File requests counted (SVOD, SPOD) and command lines handled.
  int64_t FileRequests() const { return file_requests_.load(std::memory_order_relaxed); }
  int64_t Commands() const { return commands_.load(std::memory_order_relaxed); }

 private:
  void HandleLine(CmdSession& s, std::string_view line);
  void Dispatch(CmdSession& s, const NimbCommandLine& command);
  // Sends a reply; a reply that does not go out whole closes the session.
  void Reply(CmdSession& s, std::string_view text);
  void ReplyAndClose(CmdSession& s, std::string_view text);
  static void Close(CmdSession& s);
  bool IsAdministratorSession(const CmdSession& s) const;
  // The administrator check: a remote administrator is allowed, or the
  // client is on the node's own machine.
  bool AdministratorAllowed(const CmdSession& s) const;
  // Closes the session (after its reply) when more sessions than allowed
  // come from its address.
  void ApplyAddressLimit(CmdSession& s);
  void LogAdministrator(const CmdSession& s, const char* how) const;
  // The account of a login by name and password (nimb_accounts.h). The
  // administrator rule and the login guard come before the password is
  // looked at: a login they refuse is a wrong password. A wrong password is
  // counted by the guard; an accepted login judged by its password makes
  // the address known to it.
  int32_t JudgeLogin(const CmdSession& s, std::string_view user, std::string_view password);
  // A failed login that JudgeLogin did not count: counted, answered with
  // `reply` (none when empty) and closed.
  void LoginFailed(CmdSession& s, std::string_view reply);

  // Login verbs.
  void OnUser(CmdSession& s, const NimbCommandLine& c);
  void OnPass(CmdSession& s, const NimbCommandLine& c);
  void OnAlog(CmdSession& s, const NimbCommandLine& c);
  void OnUlog(CmdSession& s, const NimbCommandLine& c);
  void OnPlog(CmdSession& s, const NimbCommandLine& c);
  void OnLkey(CmdSession& s, const NimbCommandLine& c);
  void OnNoop(CmdSession& s);

  // File verbs.
  void OnFileRequest(CmdSession& s, const NimbCommandLine& c, bool private_form);
  bool PassesFileRequestGates(CmdSession& s, bool private_form);
  bool PassesPrivateMinimums(CmdSession& s);
  void OnDstr(CmdSession& s, const NimbCommandLine& c);
  void OnLvod(CmdSession& s, const NimbCommandLine& c);
  void OnAget(CmdSession& s, const NimbCommandLine& c);
  void OnAvod(CmdSession& s, const NimbCommandLine& c);
  void OnAvodStop(CmdSession& s, int32_t index);
  void OnAvodStart(CmdSession& s, int32_t index, const int32_t channels[4]);
  void OnFnum(CmdSession& s, const NimbCommandLine& c);
  void OnSnum(CmdSession& s, const NimbCommandLine& c);
  void OnDnum(CmdSession& s, const NimbCommandLine& c);
  void OnQfnd(CmdSession& s, const NimbCommandLine& c);
  void OnChkf(CmdSession& s, const NimbCommandLine& c);
  void OnLssd(CmdSession& s);

  // Administration verbs; false for a verb that is not one of them.
  bool HandleAdminVerb(CmdSession& s, const NimbCommandLine& c);
  void OnAdmv(CmdSession& s);
  void OnAdul(CmdSession& s);
  void OnUaop(CmdSession& s, const NimbCommandLine& c);
  // One UAOP sub-command that changes the list: false when it was refused.
  bool ChangeAdverts(const NimbUaopArgument& a);
  void OnAdop(CmdSession& s, const NimbCommandLine& c);
  void OnRslg(CmdSession& s, const NimbCommandLine& c);
  void OnAban(CmdSession& s, const NimbCommandLine& c);
  void OnRadm(CmdSession& s, const NimbCommandLine& c);
  // A changed value of RADM; false when refused.
  bool ChangeValue(const NimbRadmArgument& a, int32_t* reply_value);
  bool ChangePriority(int32_t value, int32_t* reply_value);
  void ChangeLoginKey(const NimbRadmArgument& a);
  void OnVkey(CmdSession& s, const NimbCommandLine& c);
  void OnGses(CmdSession& s, const NimbCommandLine& c);
  void OnReport(CmdSession& s, const NimbCommandLine& c, bool snapshot);
  void OnBroadcast(CmdSession& s, const NimbCommandLine& c, const char* prefix);

  // How a hand-over picks its slot and what it gives it.
  struct HandOverRequest {
    bool file_request = false;  // SVOD or SPOD: the slot's core must not be serving
    int32_t started_by = -1;
    uint16_t special_channels[4] = {};
    uint32_t post_retry_ms = 0;
    const PeerTransferRequest* peer = nullptr;  // a queued overlay request, copied into the slot
  };
  // Gives table entry `file_task` to an idle work slot and wakes its thread;
  // the slot, or -1 when none was idle.
  int32_t HandOver(int32_t file_task, const HandOverRequest& request);
  // The slot that seeds the entry now (alive, busy with it), or -1.
  int32_t ServingSlot(int32_t file_task) const;
  // The file reply (200 or 202); a sent reply marks the session served.
  void SendFileReply(CmdSession& s, int32_t code, int32_t file_task, uint16_t port);
  bool InTable(int32_t index) const { return index >= 0 && index < files_.Size(); }

  const NimbConfig& config_;
  CmdSessionTable& sessions_;
  NimbFileTable& files_;
  ZtWorkSlot* slots_;
  int32_t slot_count_;
  NimbCmdEnvironment env_;
  std::shared_ptr<const NimbFileView> view_;  // the command thread's own view
  std::vector<int32_t> candidates_;           // scratch of the look-ups
  PeerTransferQueue* peer_requests_ = nullptr;
  std::atomic<int64_t> file_requests_{0};
  std::atomic<int64_t> commands_{0};
  int64_t latest_broadcast_ = 0;  // command thread only
  NimbLoginGuard login_guard_;    // command thread only
};
