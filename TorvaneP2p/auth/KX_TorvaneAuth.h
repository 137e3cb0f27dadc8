// The client's authentication client: in private mode the client logs in to
// the authentication server before its core starts, stays logged in while it
// runs and reports its traffic there. One object in the client; its login
// thread owns the UDP socket and runs the session (AuthClientProtocol).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TorvaneP2p/auth/auth_client_protocol.h"
#include "TorvaneP2p/engine/ClientTransfers.h"

class KX_TorvaneAuth : public ClientAuthentication {
 public:
  static constexpr int32_t kStartAllowanceSeconds = 72;
  static constexpr uint16_t kDefaultServerPort = 36;
  // Result codes and set-up errors.
  static constexpr uint16_t kResultLoggedIn = 3;
  static constexpr uint16_t kResultSetupFailed = 100;
  enum SetupError : uint16_t { kNoSetupError = 0, kNameNotResolved = 1, kNoSocket = 2, kConnectRefused = 3 };

  KX_TorvaneAuth();
  ~KX_TorvaneAuth() override;
  KX_TorvaneAuth(const KX_TorvaneAuth&) = delete;
  KX_TorvaneAuth& operator=(const KX_TorvaneAuth&) = delete;

  // Back to the state of a new object (not while the thread runs).
  void ResetState();
  // False when the host is empty (nothing stored), the port is 0 (the host
  // stored) or the user is empty (host, port and flag stored). An empty
  // password keeps the one held.
  bool SetServer(const std::string& host, uint16_t port, bool ipv6, const std::string& user,
                 const std::string& password);
  // Starts the login thread and waits until it runs; false when it already
  // runs or cannot start.
  bool Start();
  // Waits up to `seconds` for the first login of the thread: true once it
  // logged in; false when the thread ended, the session failed after an
  // attempt, or the time ran out.
  bool WaitForLogin(int32_t seconds);
  enum class LoginWait { kWaiting, kLoggedIn, kGivenUp };
  // One look at the first login: logged in; given up (the thread ended, or
  // the session failed after an attempt); or still under way.
  LoginWait LoginProgress() const;
  // The window's wait for the first login, in place of WaitForLogin: it
  // shows the progress and returns true once logged in. Window thread.
  std::function<bool(int32_t seconds)> login_waiter;

  // ClientAuthentication.
  Result Login(TorvaneClientState& state, PrivateLoginOutcome* outcome, std::string* message) override;
  void Stop() override;
  uint16_t GetState() const override;
  bool AddTraffic(int64_t download, int64_t upload) override;
  bool ThreadRunning() const override { return running_.load(std::memory_order_acquire); }
  bool LoggedIn() const override;
  uint64_t NetworkKey() const override;
  bool HasAttributes() const override;
  // Nothing in a login reply fills it: the permitted flags stay set.
  int64_t AttributeValue() const override { return 0; }
  int64_t UserValue() const override { return Values().user_value; }

  AuthLoginValues Values() const;
  std::string LastError() const;
  uint16_t ResultCode() const { return result_code_.load(std::memory_order_acquire); }
  uint16_t SetupFailure() const { return setup_error_.load(std::memory_order_acquire); }
  // Tests and the test host: the traffic report's interval in place of the
  // server's (0: the server's).
  void SetReportInterval(int32_t seconds) { report_interval_ = seconds; }

 private:
  void ThreadProc();
  void FailSetup(SetupError error, const std::string& text);

  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  bool ipv6_ = false;
  std::string user_ = "anonymous";
  std::string password_;
  int32_t report_interval_ = 0;

  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> result_code_{0};
  std::atomic<uint16_t> setup_error_{0};
  std::thread thread_;
  // Made by Start before the thread runs and freed after it was joined; the
  // thread and the getters use it in between.
  std::unique_ptr<AuthClientEnvironment> environment_;
  std::unique_ptr<AuthClientProtocol> protocol_;
  // Guards setup_text_: the login thread writes it, the window thread reads.
  mutable KX_Lock text_lock_;
  std::string setup_text_;
};
