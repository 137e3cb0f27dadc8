// A scripted stand-in for a serving node's command port, for the console's
// tests: on 127.0.0.1 or ::1 it greets each connection with a "218" line,
// takes "USER"/"PASS" and "ALOG" logins, answers "NOOP" and scripted verbs,
// closes a connection that stays silent past its limit (by the program
// clock, so tests move it with TestClock), and can go silent or drop the
// connection on request. One connection at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/OwnedSocket.h"
#include "platform/threads.h"

class ScriptedNode {
 public:
  struct Options {
    bool ipv6 = false;
    std::string admin_name = "$quvsaecqeulch";
    std::string admin_password = "s3cret";
    int64_t silence_limit_seconds = 80;
    uint16_t port = 0;  // 0: any free port
  };

  explicit ScriptedNode(Options options);
  ~ScriptedNode();

  bool Start();
  void Stop();
  uint16_t port() const { return port_; }

  // The reply line (without CR LF) to a verb.
  void SetReply(const std::string& verb, const std::string& reply);
  // Stops answering (lines are still read and recorded).
  void GoSilent(bool silent) { silent_ = silent; }
  // Closes the current connection.
  void DropConnection() { drop_ = true; }

  std::vector<std::string> ReceivedLines() const;
  int CountReceived(const std::string& line) const;
  int connections() const { return connections_; }
  bool connected() const { return connected_; }
  int silence_closes() const { return silence_closes_; }

 private:
  void Run();
  void Serve(OwnedSocket& client);
  // False when the connection is to close.
  bool Handle(const std::string& line, OwnedSocket& client);
  bool Reply(OwnedSocket& client, const std::string& line);

  Options options_;
  OwnedSocket listener_;
  uint16_t port_ = 0;
  PlatformThread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> silence_closes_{0};
  // Guards received_ and replies_: taken by the node's thread and the test.
  mutable std::mutex lock_;
  std::vector<std::string> received_;
  std::map<std::string, std::string> replies_;
  std::string user_;
  bool admin_ = false;
};
