// A real serving node for the console's tests, run in this process: a home
// folder of its own with the settings and an administrator account (the
// password kept in the stored, scrambled form), listening on 127.0.0.1 and
// ::1 on a command port picked free at the first start and kept across
// restarts. The overlay core's UDP port is picked free at every start, so
// tests that run side by side never meet. Gateway searches stay off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class NimbServer;

class TestNode {
 public:
  static constexpr const char* kAdminPassword = "Pl41n-Admin.Pw";
  // The node closes a session that stays silent longer than this.
  static constexpr int64_t kSilenceLimitSeconds = 80;
  // The size of the served-file table (what "SNUM" reports past its end).
  static constexpr int32_t kFileTableSize = 50;

  TestNode();
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // Starts the node; false with the node's reason in `error`.
  bool Start(std::string& error);
  // Stops it; its sessions are closed. Start may follow.
  void Stop();

  bool running() const { return node_ != nullptr; }
  uint16_t port() const { return command_port_; }
  int32_t Sessions() const;
  std::string Log() const;

 private:
  bool StartOnce(std::string& error);
  void WriteSettings(uint16_t core_port) const;

  std::filesystem::path home_;
  uint16_t command_port_ = 0;
  std::unique_ptr<NimbServer> node_;
};

// A TCP port that nothing on 127.0.0.1 listens on just now.
uint16_t UnusedLoopbackPort();
