#include "Ztp2p/KX_ZtFtp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/socket.h>

#include "platform/library_log.h"
#include "Ztp2p/zt_thread_wait.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"

namespace ztp2p {
namespace {

// The served name when the host gives none: this stem and the extension of
// the task's file name, so that a player still knows the kind of file.
constexpr const char* kDefaultNameStem = "play0001";
constexpr int kControlBufferBytes = 32 * 1024;
constexpr int kListenBacklog = 5;
constexpr uint32_t kAcceptWaitMs = 1000;
constexpr uint32_t kAcceptErrorPauseMs = 20;
constexpr uint32_t kBeginPollMs = 20;
constexpr uint32_t kStopPollMs = 50;

std::string DefaultServedName(const std::string& task_file_name) {
  const size_t dot = task_file_name.rfind('.');
  return std::string(kDefaultNameStem) + (dot == std::string::npos ? std::string() : task_file_name.substr(dot));
}

void CopyText(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

void KX_ZtFtp::ThreadFlags::Clear() {
  running.store(0);
  stop.store(0);
  started.store(0);
  debug.store(0);
}

KX_ZtFtp::KX_ZtFtp() { Init(); }

KX_ZtFtp::~KX_ZtFtp() { Stop(); }

void KX_ZtFtp::Init() {
  accept_.Clear();
  session_.Clear();
  listen_.Reset();
  sessions_.reset();
  controlPort_ = kDefaultControlPort;
  settings_ = ZtFtpSettings{};
  settings_.dataPortBase = kDefaultDataPortBase;
  core_ = nullptr;
  coreSource_.reset();
  source_ = nullptr;
}

bool KX_ZtFtp::IsRunning() const { return accept_.Active() || session_.Active(); }

bool KX_ZtFtp::AttachCore(KX_ZtCore2* core) {
  if (IsRunning()) return false;
  core_ = core;
  coreSource_ = core ? std::make_unique<ZtFtpCoreSource>(*core) : nullptr;
  source_ = coreSource_.get();
  return true;
}

bool KX_ZtFtp::AttachSource(ZtFtpBlockSource* source) {
  if (IsRunning()) return false;
  core_ = nullptr;
  coreSource_.reset();
  source_ = source;
  return true;
}

bool KX_ZtFtp::SetPara(uint16_t control_port, uint16_t data_port_base, uint8_t announce, const char* served_name,
                       const char* user, const char* password) {
  if (IsRunning()) return false;
  if ((user && std::strlen(user) > kMaxLoginBytes) || (password && std::strlen(password) > kMaxLoginBytes) ||
      (served_name && std::strlen(served_name) > kMaxServedNameBytes))
    return false;
  controlPort_ = control_port;
  settings_.dataPortBase = data_port_base;
  settings_.announce = announce;
  if (served_name)
    settings_.servedName = served_name;
  else
    settings_.servedName = source_ ? DefaultServedName(source_->TaskFileName()) : std::string();
  settings_.user = user ? user : "";
  settings_.password = password ? password : "";
  return true;
}

bool KX_ZtFtp::Fail(int32_t* status, int32_t code) {
  if (status) *status = code;
  Stop();
  return false;
}

bool KX_ZtFtp::Start(int32_t* status) {
  if (status) *status = kFtpStartRefused;
  if (IsRunning() || source_ == nullptr || settings_.dataPortBase < kLowestDataPortBase || controlPort_ == 0)
    return false;
  if (settings_.servedName.empty()) settings_.servedName = DefaultServedName(source_->TaskFileName());
  OwnedSocket s(CreateSocketV4(true));
  if (!s.valid()) {
    if (status) *status = kFtpStartNoSocket;
    return false;
  }
  SetNonBlocking(s.get(), false);
  SetSendBuffer(s.get(), kControlBufferBytes);
  SetRecvBuffer(s.get(), kControlBufferBytes);
  SetOobInline(s.get(), true);
  // A restart binds the port again although connections of the last run
  // may linger in TIME_WAIT.
  SetReuseAddress(s.get(), true);
  if (!BindSocketV4(s.get(), kZtFtpLoopbackText, controlPort_) || listen(s.get(), kListenBacklog) != 0)
    return Fail(status, kFtpStartBindFailed);
  listen_ = std::move(s);
  sessions_ = std::make_unique<ZtFtpSessionTable>(settings_, *source_, session_.debug);
  if (!sessions_->Allocate()) return Fail(status, kFtpStartNoMemory);
  return StartThreads(status);
}

bool KX_ZtFtp::StartThreads(int32_t* status) {
  if (!sessionThread_.Start(kStack1MB, [this] { ZtFtpSessionThread(this); }))
    return Fail(status, kFtpStartNoSessionThread);
  if (!acceptThread_.Start(kStack1MB, [this] { ZtFtpAcceptThread(this); }))
    return Fail(status, kFtpStartNoAcceptThread);
  sched_yield();
  if (!WaitUntilBegun(session_, "session")) return Fail(status, kFtpStartNoSessionThread);
  if (!WaitUntilBegun(accept_, "accept")) return Fail(status, kFtpStartNoAcceptThread);
  return true;
}

bool KX_ZtFtp::WaitUntilBegun(const ThreadFlags& flags, const char* name) const {
  if (ZtWaitUntil([&] { return flags.Active(); }, kZtThreadDeadlineMs, kBeginPollMs)) return true;
  LibraryLog("Error: the mini ftp daemon's %s thread did not begin within %u ms; the start fails", name,
             kZtThreadDeadlineMs);
  return false;
}

void KX_ZtFtp::WaitForThreadsToEnd() {
  accept_.stop.store(1);
  session_.stop.store(1);
  // Shutting the listening socket down ends the accept thread's wait at
  // once rather than at its next second.
  if (listen_.valid()) shutdown(listen_.get(), SHUT_RDWR);
  // The sessions cannot be freed under a thread that still runs: past the
  // deadline the log says which one holds the stop, and the wait goes on.
  auto late = [this](uint64_t waited) {
    LibraryLog("Error: the mini ftp daemon's %s thread has not ended %llu ms after the stop; waiting for it",
               accept_.running.load() ? "accept" : "session", static_cast<unsigned long long>(waited));
  };
  ZtWaitForEnd([this] { return !accept_.running.load() && !session_.running.load(); }, kZtThreadDeadlineMs,
               kStopPollMs, {}, late);
  acceptThread_.Join();
  sessionThread_.Join();
}

void KX_ZtFtp::Stop() {
  sched_yield();
  WaitForThreadsToEnd();
  sessions_.reset();  // closes every session's sockets
  if (listen_.valid()) shutdown(listen_.get(), SHUT_RDWR);
  listen_.Reset();
  Init();
}

void KX_ZtFtp::GetFilename(char* out, size_t size) const { CopyText(settings_.servedName, out, size); }

void KX_ZtFtp::GetAddrAndPort(char* out, size_t size, uint16_t* port) const {
  CopyText(kZtFtpLoopbackText, out, size);
  if (port) *port = controlPort_;
}

void KX_ZtFtp::SetDebugMode(int mode) {
  accept_.debug.store(mode != 0 ? 1 : 0);
  session_.debug.store(mode != 0 ? 1 : 0);
}

void KX_ZtFtp::AcceptPending() {
  for (;;) {
    OwnedSocket connection(accept(listen_.get(), nullptr, nullptr));
    if (!connection.valid()) {
      // Out of descriptors and the like: the pending connection stays and
      // the listening socket stays readable, so pause rather than spin.
      if (errno != EAGAIN && errno != EWOULDBLOCK && !accept_.stop.load()) SleepMs(kAcceptErrorPauseMs);
      return;
    }
    sessions_->Admit(std::move(connection), GetTimeOfDay());
  }
}

void KX_ZtFtp::RunAcceptThread() {
  accept_.running.store(1);
  accept_.started.store(1);
  SetNonBlocking(listen_.get(), false);
  SetOobInline(listen_.get(), true);
  while (!accept_.stop.load()) {
    bool ready = false;
    if (!WaitReadable(listen_.get(), ready, kAcceptWaitMs)) {
      sched_yield();
      continue;
    }
    if (ready && !accept_.stop.load()) AcceptPending();
  }
  accept_.running.store(0);
}

void KX_ZtFtp::RunSessionThread() {
  session_.running.store(1);
  session_.started.store(1);
  if (session_.debug.load()) std::fputs("Mini ftp daemon: debug mode is enabled.\n", stderr);
  while (!session_.stop.load()) {
    sessions_->WaitForWork(kZtFtpPassMs);
    if (session_.stop.load()) break;
    sessions_->Pass(GetTimeOfDay());
  }
  sessions_->ResetAll();
  session_.running.store(0);
}

int ZtFtpAcceptThread(KX_ZtFtp* ftp) {
  if (ftp) ftp->RunAcceptThread();
  return 0;
}

int ZtFtpSessionThread(KX_ZtFtp* ftp) {
  if (ftp) ftp->RunSessionThread();
  return 0;
}

}  // namespace ztp2p
