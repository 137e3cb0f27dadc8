// The authentication server TorvaneAuth: its start and stop sequences, which
// the service frame runs (console or systemd service), and the link that
// ties the protocol to the real socket, clock and threads.
//
// Start (Aio_StartNow): the configuration and the keys, the log folder and
// the two logs, the embedded database on a first run, the tables, then
// Aio_StartThreads: the UDP socket of the configured family, the SQL
// workers, the receive thread and the service thread. Stop (Aio_StopNow)
// ends the workers, then the receive and the service thread, frees the
// tables, closes the socket and the logs; it is safe after a partial start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TorvaneAuth/AuthContext.h"
#include "TorvaneAuth/AuthRecvThread.h"
#include "TorvaneAuth/AuthServiceThread.h"
#include "TorvaneAuth/SqlWorker.h"
#include "TorvaneAuth/guard_saver.h"
#include "base/OwnedSocket.h"
#include "base/ServiceFrame.h"
#include "base/server_instance_lock.h"

class AuthServer : public ServiceProgram, private AuthLink {
 public:
  static constexpr int kSocketBufferBytes = 1048576;
  static constexpr uint64_t kLogSizeCap = 536870912;
  static constexpr uint64_t kLogBufferBytes = 524288;
  static constexpr uint32_t kThreadStartPauseMs = 20;
  static constexpr int kStartWaitSteps = 20;
  static constexpr uint32_t kStartWaitStepMs = 10;
  // How long the start waits for the SQL workers' queues (a loaded machine
  // can take a while to run a new thread).
  static constexpr int kWorkerReadySteps = 500;
  static constexpr uint32_t kWorkerStopStepMs = 20;

  AuthServer() = default;
  ~AuthServer() override;
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  // ServiceProgram.
  const ServiceProgramTexts& Texts() const override;
  std::span<const SampleFile> SampleFiles() const override;
  bool Start(const std::string& home, char* error, size_t error_size) override;
  void Stop() override { Aio_StopNow(); }
  void DumpThreadStates(char* out, size_t size) const override;

  bool Aio_StartNow(const std::string& home, std::string* why);
  void Aio_StopNow();

  AuthContext& Context() { return context_; }
  // The port the socket is bound to (0 before the start).
  uint16_t BoundPort() const { return bound_port_; }

 private:
  bool Aio_AllocTables();
  bool Aio_StartThreads(std::string* why);
  void Aio_FreeTables();
  bool OpenSocket(std::string* why);
  void OpenLogs();
  bool PrepareDatabase(std::string* why);

  AuthLink& Link() { return *this; }

  // AuthLink.
  int64_t NowSeconds() override;
  uint32_t Tick() override;
  bool SendDatagram(const Endpoint& to, std::span<const uint8_t> bytes) override;
  bool PostToWorker(int32_t worker, uint32_t message, WPARAM wparam, LPARAM lparam) override;
  void VerdictWritten(int32_t slot) override;
  uint32_t Random32() override;

  AuthContext context_;
  OwnedSocket socket_;
  uint16_t bound_port_ = 0;
  std::vector<std::unique_ptr<SqlWorker>> workers_;
  std::unique_ptr<AuthRecvThread> receive_thread_;
  std::unique_ptr<AuthServiceThread> service_thread_;
  GuardSaver guard_saver_{context_};
  bool logs_open_ = false;
  // Held from the start to the end of the stop: one server per status block.
  ServerInstanceLock instance_lock_;
};
