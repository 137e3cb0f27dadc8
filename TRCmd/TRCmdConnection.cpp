#include "TRCmd/TRCmdConnection.h"

#include <sys/socket.h>

#include "base/alog_credential.h"
#include "base/socket_helpers.h"
#include "base/time_text.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kThreadStartWaitMs = 20000;
constexpr uint32_t kThreadPollMs = 5;

enum class ConnectCheck { kConnected, kRefused, kPending, kCheckFailed };

// Without waiting. A refused connect also makes the socket writable, with
// its error pending; a socket that never started connecting (no address for
// the name) is writable too but has no peer, and stays pending.
ConnectCheck CheckConnectNow(SOCKET s) {
  bool writable = false;
  if (!WaitWritable(s, writable, 0)) return ConnectCheck::kCheckFailed;
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return ConnectCheck::kCheckFailed;
  if (error != 0) return ConnectCheck::kRefused;
  if (!writable) return ConnectCheck::kPending;
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof(peer);
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 ? ConnectCheck::kConnected
                                                                              : ConnectCheck::kPending;
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::vector<std::string> LoginLines(const ConnectionValues& connection, uint64_t t) {
  if (connection.alog_login) {
    return {AlogLoginLine::FromCredentials(connection.user, connection.password, t).Encode(), "NOOP"};
  }
  return {"USER " + connection.user, "PASS " + connection.password};
}

TRCmdConnection::~TRCmdConnection() { Exit(); }

void TRCmdConnection::OnConnectToggle(ConnectionFields& fields) {
  if (state_ == kStateIdle) {
    OpenConnection(fields);
    return;
  }
  if (state_ == kStateConnecting) {
    CloseSocket();
    List("Connect breaked.");
  } else {
    StopSession();
    List("Connect end.");
  }
  CloseSocket();
  state_ = kStateIdle;
  timer_running_ = false;
}

void TRCmdConnection::OpenConnection(ConnectionFields& fields) {
  connection_ = ReadConnectionFields(fields);
  List(connection_.ipv6 ? "Start ipv6 mode" : "Start ipv4 mode");
  const SOCKET s = connection_.ipv6 ? CreateSocketV6(true) : CreateSocketV4(true);
  if (s == INVALID_SOCKET) {
    List("Failed to create socket.");
    return;
  }
  List("Success create socket.");
  socket_.Reset(s);
  SetNonBlocking(s, false);
  const char* server = connection_.server.c_str();
  const int result = connection_.ipv6 ? ConnectSocketV6(s, server, connection_.port)
                                      : ConnectSocket(s, server, connection_.port);
  List("Start connect , result:" + std::to_string(result));
  state_ = kStateConnecting;
  connect_start_ = last_keep_alive_ = GetTimeOfDay();
  timer_running_ = true;
}

void TRCmdConnection::OnTimer() {
  if (state_ == kStateConnecting) {
    CheckConnect();
  } else if (state_ == kStateConnected) {
    TickSession();
  }
}

void TRCmdConnection::CheckConnect() {
  const ConnectCheck check = CheckConnectNow(socket_.get());
  if (check == ConnectCheck::kConnected) {
    state_ = kStateConnected;
    if (StartSession()) {
      List("Success connect to the server ......");
    } else {
      EndSession();
    }
  } else if (check == ConnectCheck::kRefused) {
    EndAttempt("Connect failed [refuse].");
  } else if (GetTimeOfDay() - connect_start_ >= kConnectTimeoutSeconds) {
    EndAttempt("Connect timeout.");
  } else if (check == ConnectCheck::kCheckFailed) {
    EndAttempt("Connect failed.");
  }
}

void TRCmdConnection::TickSession() {
  MoveOutput(send_context_, kRowSend);
  MoveOutput(recv_context_, kRowResponse);
  if (send_context_.stop || recv_context_.stop) {
    EndSession();
    return;
  }
  const int64_t now = GetTimeOfDay();
  if (now - last_keep_alive_ > kKeepAliveSeconds) {
    last_keep_alive_ = now;
    send_context_.QueueLine("NOOP");
  }
}

bool TRCmdConnection::StartSession() {
  recv_context_.Reset(socket_.get());
  send_context_.Reset(socket_.get());
  last_keep_alive_ = GetTimeOfDay();
  uint64_t t = static_cast<uint64_t>(GetTimeOfDay());
  if (t == 0) t = GetTickCount();
  for (std::string& line : LoginLines(connection_, t)) send_context_.QueueLine(std::move(line));
  if (!recv_thread_.Start(recv_context_)) {
    List("Failed to start receive thread");
    return false;
  }
  if (!send_thread_.Start(send_context_)) {
    List("Failed to start send thread");
    return false;
  }
  WaitForThreadsRunning();
  List("Success connect to server and start net thread!");
  return true;
}

bool TRCmdConnection::WaitForThreadsRunning() {
  const uint64_t deadline = GetTickCount64() + kThreadStartWaitMs;
  for (;;) {
    const bool both_run = recv_context_.running && send_context_.running;
    if (both_run || recv_context_.stop || send_context_.stop) return both_run;
    if (GetTickCount64() > deadline) return false;
    SleepMs(kThreadPollMs);
  }
}

void TRCmdConnection::StopSession() {
  recv_context_.RequestStop();
  send_context_.RequestStop();
  if (socket_.valid()) shutdown(socket_.get(), SHUT_RDWR);
  List("Now to stop net thread.");
  recv_thread_.Join();
  send_thread_.Join();
  // What the threads put out after the last tick still goes into the list.
  MoveOutput(send_context_, kRowSend);
  MoveOutput(recv_context_, kRowResponse);
  socket_.Reset();
  state_ = kStateIdle;
  List("Success stop the connection.");
}

void TRCmdConnection::EndAttempt(const char* message) {
  List(message);
  CloseSocket();
  state_ = kStateIdle;
  timer_running_ = false;
}

void TRCmdConnection::EndSession() {
  if (socket_.valid()) shutdown(socket_.get(), SHUT_RDWR);
  StopSession();
  state_ = kStateIdle;
  timer_running_ = false;
}

void TRCmdConnection::CloseSocket() {
  if (socket_.valid()) shutdown(socket_.get(), SHUT_RDWR);
  socket_.Reset();
}

bool TRCmdConnection::OnSend(std::string& command_text) {
  if (state_ != kStateConnected) return false;
  const std::string command = TrimBlanks(command_text);
  const size_t chars = CountUtf8Chars(command);
  if (chars < kMinCommandChars || chars > kMaxCommandChars) return false;
  command_text.clear();
  const std::string line = CutUtf8Bytes(command, ConsoleSendThread::kMaxLineBytes);
  if (line.size() < ConsoleSendThread::kMinLineBytes) return false;
  send_context_.QueueLine(line);
  return true;
}

void TRCmdConnection::Exit() {
  if (state_ == kStateConnecting) {
    CloseSocket();
  } else if (state_ == kStateConnected) {
    StopSession();
  }
  state_ = kStateIdle;
  timer_running_ = false;
}

void TRCmdConnection::List(const std::string& message) { AddRow(kRowConsole, message); }

void TRCmdConnection::MoveOutput(NetThreadContext& context, const char* type) {
  std::vector<std::string> lines;
  std::vector<int64_t> times;
  context.TakeOutput(lines, times);
  for (size_t i = 0; i < lines.size(); ++i) {
    char time_text[kTimeTextBytes];
    FormatTimeText(times[i], time_text, sizeof(time_text), false, ' ');
    AddRow(type, std::string(time_text) + "  " + WithoutLineEnd(std::move(lines[i])));
  }
}

void TRCmdConnection::AddRow(const char* type, std::string line) {
  rows_.push_back(ConsoleRow{static_cast<int>(rows_.size()), type, CutUtf8Chars(line, kMaxRowChars)});
}
