// The console's connection to a serving node's command port and the list of
// the session, without a window: the window shows the rows and the state,
// forwards its commands here and runs OnTimer every kTimerMs while
// TimerRunning() says so.
//
// States: idle -> connecting (timer on) -> connected (receive and send
// threads running) -> idle. Connecting ends in connected, or in idle by
// refusal, failure, the time-out or the operator; connected ends by the
// operator, the exit command, or when a thread has stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TRCmd/ConsoleRecvThread.h"
#include "TRCmd/ConsoleSendThread.h"
#include "TRCmd/NetThreadContext.h"
#include "TRCmd/connection_fields.h"
#include "base/OwnedSocket.h"

inline constexpr int kStateIdle = 0;
inline constexpr int kStateConnecting = 1;
inline constexpr int kStateConnected = 2;

inline constexpr const char* kRowSend = "Send:";
inline constexpr const char* kRowResponse = "Response:";
inline constexpr const char* kRowConsole = "--";

struct ConsoleRow {
  int number = 0;
  std::string type;
  std::string line;
};

class TRCmdConnection {
 public:
  static constexpr int kTimerId = 5522;
  static constexpr int kTimerMs = 500;
  static constexpr int64_t kConnectTimeoutSeconds = 48;
  static constexpr int64_t kKeepAliveSeconds = 29;
  static constexpr size_t kMinCommandChars = 4;
  static constexpr size_t kMaxCommandChars = 512;
  static constexpr size_t kMaxRowChars = 1979;

  TRCmdConnection() = default;
  ~TRCmdConnection();
  TRCmdConnection(const TRCmdConnection&) = delete;
  TRCmdConnection& operator=(const TRCmdConnection&) = delete;

  // Connect when idle, otherwise end the attempt or the session. The fields
  // are read (and corrected) at a connect.
  void OnConnectToggle(ConnectionFields& fields);
  void OnTimer();
  // Queues the command line when connected and it has 4 to 512 characters
  // after trimming; the text is then emptied. True when queued.
  bool OnSend(std::string& command_text);
  // Ends the attempt or the session (the exit command).
  void Exit();
  // A row of the console itself ("--").
  void List(const std::string& message);

  int State() const { return state_; }
  bool TimerRunning() const { return timer_running_; }
  // The system may suspend only while the console is idle.
  bool SuspendAllowed() const { return state_ == kStateIdle; }
  const std::vector<ConsoleRow>& Rows() const { return rows_; }
  const ConnectionValues& LastConnection() const { return connection_; }

 private:
  void OpenConnection(ConnectionFields& fields);
  bool StartSession();
  void StopSession();
  void CheckConnect();
  void TickSession();
  // Ends a connect attempt: the socket shut down and closed, idle, timer off.
  void EndAttempt(const char* message);
  // Ends a session: the socket shut down, both threads stopped, idle.
  void EndSession();
  void CloseSocket();
  void MoveOutput(NetThreadContext& context, const char* type);
  void AddRow(const char* type, std::string line);
  bool WaitForThreadsRunning();

  int state_ = kStateIdle;
  bool timer_running_ = false;
  OwnedSocket socket_;
  ConnectionValues connection_;
  NetThreadContext recv_context_;
  NetThreadContext send_context_;
  ConsoleRecvThread recv_thread_;
  ConsoleSendThread send_thread_;
  int64_t connect_start_ = 0;
  int64_t last_keep_alive_ = 0;
  std::vector<ConsoleRow> rows_;
};

// The login lines of a session: with the "ALOG" login the scrambled line
// (time value `t`) and "NOOP", else "USER" and "PASS".
std::vector<std::string> LoginLines(const ConnectionValues& connection, uint64_t t);
