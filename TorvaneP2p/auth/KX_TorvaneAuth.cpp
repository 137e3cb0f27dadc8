#include "TorvaneP2p/auth/KX_TorvaneAuth.h"

#include <arpa/inet.h>

#include <algorithm>
#include <sys/socket.h>

#include "base/OwnedSocket.h"
#include "base/account_defaults.h"
#include "base/auth_packet.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/compat.h"
#include "platform/thread_messages.h"

namespace {

constexpr int kSocketBufferBytes = 0x20000;
constexpr uint32_t kSetupFailurePauseMs = 200;
constexpr uint32_t kWaitStepMs = 20;
constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint32_t kBusyWaitMs = 300;
constexpr uint32_t kLoggedInWaitMs = 1000;
constexpr int kMostDatagramsPerCycle = 100;
constexpr size_t kReceiveBuffer = 1600;

// The real socket and clock.
class SocketEnvironment : public AuthClientEnvironment {
 public:
  explicit SocketEnvironment(SOCKET socket) : socket_(socket) {}
  int64_t NowSeconds() override { return GetTimeOfDay(); }
  uint32_t Tick() override { return GetTickCount(); }
  void Send(std::span<const uint8_t> datagram) override {
    SendSocketData(socket_, datagram.data(), static_cast<int>(datagram.size()), 0);
  }
  uint32_t ThreadValue() override { return static_cast<uint32_t>(GetCurrentThreadId()); }

 private:
  SOCKET socket_;
};

// The numeric text of the server's first address of the family.
bool ResolveServer(const std::string& host, bool ipv6, std::string* address) {
  uint32_t v4 = 0;
  uint8_t v6[16] = {};
  const int found = ResolveHostPort(host.c_str(), &v4, v6, 0);
  char text[INET6_ADDRSTRLEN] = {};
  if (ipv6) {
    if (found != kResolveIpv6Only && found != kResolveBoth) return false;
    if (inet_ntop(AF_INET6, v6, text, sizeof text) == nullptr) return false;
  } else {
    if (found != kResolveIpv4Only && found != kResolveBoth) return false;
    const in_addr a{htonl(v4)};
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return false;
  }
  *address = text;
  return true;
}

}  // namespace

KX_TorvaneAuth::KX_TorvaneAuth() { ResetState(); }

KX_TorvaneAuth::~KX_TorvaneAuth() {
  Stop();
  std::fill(password_.begin(), password_.end(), '\0');
}

void KX_TorvaneAuth::ResetState() {
  if (thread_.joinable()) return;
  host_ = "127.0.0.1";
  port_ = 0;
  ipv6_ = false;
  user_ = "anonymous";
  std::fill(password_.begin(), password_.end(), '\0');
  password_ = account_defaults::kGuestPassword;
  result_code_ = 0;
  setup_error_ = 0;
  started_ = false;
  stop_ = false;
  protocol_.reset();
  environment_.reset();
  KX_LockGuard hold(text_lock_);
  setup_text_.clear();
}

bool KX_TorvaneAuth::SetServer(const std::string& host, uint16_t port, bool ipv6, const std::string& user,
                               const std::string& password) {
  if (host.empty()) return false;
  host_ = host;
  if (port == 0) return false;
  port_ = port;
  ipv6_ = ipv6;
  if (user.empty()) return false;
  user_ = user;
  if (!password.empty()) {
    std::fill(password_.begin(), password_.end(), '\0');
    password_ = password;
  }
  return true;
}

bool KX_TorvaneAuth::Start() {
  if (running_.load() || thread_.joinable()) return false;
  protocol_.reset();
  environment_.reset();
  started_ = false;
  stop_ = false;
  result_code_ = 0;
  setup_error_ = 0;
  {
    KX_LockGuard hold(text_lock_);
    setup_text_.clear();
  }
  try {
    thread_ = std::thread([this] { ThreadProc(); });
  } catch (const std::system_error&) {
    return false;
  }
  while (!running_.load(std::memory_order_acquire) && !started_.load(std::memory_order_acquire)) SleepMs(kWaitStepMs);
  return true;
}

void KX_TorvaneAuth::Stop() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

void KX_TorvaneAuth::FailSetup(SetupError error, const std::string& text) {
  SleepMs(kSetupFailurePauseMs);
  result_code_ = kResultSetupFailed;
  setup_error_ = error;
  {
    KX_LockGuard hold(text_lock_);
    setup_text_ = text;
  }
  stop_ = true;
}

void KX_TorvaneAuth::ThreadProc() {
  // The protocol is made here, before the flags tell the owner the thread
  // runs, so that every getter finds it.
  std::string address;
  const bool resolved = ResolveServer(host_, ipv6_, &address);
  OwnedSocket socket(resolved ? (ipv6_ ? CreateSocketV6(false) : CreateSocketV4(false)) : INVALID_SOCKET);
  environment_ = std::make_unique<SocketEnvironment>(socket.get());
  protocol_ = std::make_unique<AuthClientProtocol>(*environment_, user_, password_);
  protocol_->SetReportInterval(report_interval_);
  running_.store(true, std::memory_order_release);
  started_.store(true, std::memory_order_release);

  if (!resolved) {
    FailSetup(kNameNotResolved, "DNS failed");
  } else if (socket.get() == INVALID_SOCKET) {
    FailSetup(kNoSocket, "Failed to create socket");
  } else {
    SetNonBlocking(socket.get(), false);
    SetSendBuffer(socket.get(), kSocketBufferBytes);
    SetRecvBuffer(socket.get(), kSocketBufferBytes);
    const int connected = ipv6_ ? ConnectSocketV6(socket.get(), address.c_str(), port_)
                                : ConnectSocket(socket.get(), address.c_str(), port_);
    if (connected != 0)
      FailSetup(kConnectRefused, ipv6_ ? "Failed to connect to remote server [ipv6]"
                                       : "Failed to connect to remote server [ipv4]");
  }

  uint8_t buffer[kReceiveBuffer];
  while (!stop_.load(std::memory_order_acquire)) {
    if (!protocol_->Active()) {
      if (!protocol_->IdleStep()) break;
      if (!protocol_->Active()) {
        // Nothing is wanted from the server between sessions.
        for (int i = 0; i < kMostDatagramsPerCycle; ++i)
          if (RecvSocketData(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
      }
      bool ready = false;
      WaitReadable(socket.get(), ready, kIdleWaitMs);
      continue;
    }
    for (int i = 0; i < kMostDatagramsPerCycle && protocol_->Active(); ++i) {
      const int got = RecvSocketData(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      protocol_->OnDatagram({buffer, static_cast<size_t>(got)});
    }
    if (protocol_->WantsEnd()) break;
    protocol_->RunTimers();
    const uint16_t state = protocol_->State();
    const bool waiting = state >= AuthClientProtocol::kHelloSent && state <= AuthClientProtocol::kCommandSent;
    // Wakes early when the server answers; the timers go by the clock.
    bool ready = false;
    WaitReadable(socket.get(), ready, waiting ? kBusyWaitMs : kLoggedInWaitMs);
  }
  if (socket.get() != INVALID_SOCKET) protocol_->CloseIfLoggedIn();
  if (protocol_->LoggedInOnce() && protocol_->State() == AuthClientProtocol::kLoggedIn)
    result_code_ = kResultLoggedIn;
  running_.store(false, std::memory_order_release);
}

KX_TorvaneAuth::LoginWait KX_TorvaneAuth::LoginProgress() const {
  if (protocol_ == nullptr) return LoginWait::kGivenUp;
  if (running_.load(std::memory_order_acquire) && protocol_->LoggedInOnce()) return LoginWait::kLoggedIn;
  if (!running_.load(std::memory_order_acquire)) return LoginWait::kGivenUp;
  if (protocol_->Attempts() >= 1 && !protocol_->Active() && !protocol_->Logged()) return LoginWait::kGivenUp;
  return LoginWait::kWaiting;
}

bool KX_TorvaneAuth::WaitForLogin(int32_t seconds) {
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(seconds) * 1000;
  for (;;) {
    const LoginWait progress = LoginProgress();
    if (progress != LoginWait::kWaiting) return progress == LoginWait::kLoggedIn;
    if (GetTickCount64() >= deadline) return false;
    SleepMs(kWaitStepMs);
  }
}

uint16_t KX_TorvaneAuth::GetState() const {
  if (!running_.load(std::memory_order_acquire) || protocol_ == nullptr) return 0;
  return protocol_->State();
}

bool KX_TorvaneAuth::AddTraffic(int64_t download, int64_t upload) {
  return running_.load(std::memory_order_acquire) && protocol_ != nullptr && protocol_->AddTraffic(download, upload);
}

bool KX_TorvaneAuth::LoggedIn() const {
  return running_.load(std::memory_order_acquire) && protocol_ != nullptr && protocol_->Logged();
}

uint64_t KX_TorvaneAuth::NetworkKey() const { return protocol_ != nullptr ? protocol_->Values().network_key : 0; }

bool KX_TorvaneAuth::HasAttributes() const { return protocol_ != nullptr && protocol_->Values().attribute7 != 0; }

AuthLoginValues KX_TorvaneAuth::Values() const { return protocol_ != nullptr ? protocol_->Values() : AuthLoginValues{}; }

std::string KX_TorvaneAuth::LastError() const {
  {
    KX_LockGuard hold(text_lock_);
    if (!setup_text_.empty()) return setup_text_;
  }
  return protocol_ != nullptr ? protocol_->LastError() : std::string();
}
