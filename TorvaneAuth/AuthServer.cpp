#include "TorvaneAuth/AuthServer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <sys/random.h>
#include <sys/socket.h>

#include "TorvaneAuth/auth_database.h"
#include "TorvaneAuth/torvaneauth_samples.h"
#include "base/file_helpers.h"
#include "base/program_files.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

const ServiceProgramTexts kTexts = {
    "Aio_StartNow function result=Success\n",
    "Aio_StartNow function result=Failed\n",
    "Auth service catch an exception",
    program_files::kAuthCrashReportStem,
};

// Appends to a fixed buffer; safe in the fatal-signal handler (no lock, no
// allocation).
void AppendLine(char* out, size_t size, size_t* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
void AppendLine(char* out, size_t size, size_t* used, const char* format, ...) {
  if (*used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + *used, size - *used, format, args);
  va_end(args);
  if (n > 0) *used = std::min(size - 1, *used + static_cast<size_t>(n));
}

}  // namespace

AuthServer::~AuthServer() { Aio_StopNow(); }

const ServiceProgramTexts& AuthServer::Texts() const { return kTexts; }

std::span<const SampleFile> AuthServer::SampleFiles() const { return {kTorvaneAuthSamples, kTorvaneAuthSamplesCount}; }

bool AuthServer::Start(const std::string& home, char* error, size_t error_size) {
  std::string why;
  if (Aio_StartNow(home, &why)) return true;
  std::snprintf(error, error_size, "%s", why.c_str());
  return false;
}

bool AuthServer::Aio_StartNow(const std::string& home, std::string* why) {
  Aio_StopNow();
  std::printf("Now to call Aio_StartNow function ....\n");
  std::fflush(stdout);
  context_.home = home.empty() || home.back() == '/' ? home : home + "/";
  // Nothing of the home or of the block is touched while another server
  // holds the block.
  if (!context_.status_block_name.empty() &&
      !instance_lock_.Acquire(context_.status_block_name, context_.home, why)) {
    if (!why->empty() && why->back() == '\n') why->pop_back();
    return false;
  }
  std::vector<std::string> warnings;
  if (!Aio_LoadConfig(HomeFile(context_.home, program_files::kAuthIni).c_str(), context_.home, &context_.config,
                      why, &warnings)) {
    *why = "Error: cannot load " + std::string(program_files::kAuthIni) + ": " + *why;
    return false;
  }
  context_.keys = Aio_LoadKeys(HomeFile(context_.home, program_files::kKeyIni).c_str());
  CreateDirectoryUtf8(HomeFile(context_.home, program_files::kLogFolder).c_str());
  OpenLogs();
  for (const std::string& warning : warnings) {
    std::printf("%s\n", warning.c_str());
    context_.InfoLog("%s\n", warning.c_str());
  }
  std::fflush(stdout);
  if (!context_.config.AdminLoginEnabled()) {
    context_.InfoLog("Warning: AdminPass is empty, administrator logins are refused\n");
  }
  if (!PrepareDatabase(why)) return false;
  if (!Aio_AllocTables()) {
    *why = "Error: not enough memory for the slot and worker tables";
    return false;
  }
  context_.GuardLog(context_.login_guard.SettingsLine());
  context_.login_guard.Forget();
  context_.guard_state = HomeFile(context_.home, program_files::kAuthGuardState);
  context_.LoadLoginGuard(NowSeconds());
  if (!Aio_StartThreads(why)) {
    Aio_StopNow();
    return false;
  }
  return true;
}

void AuthServer::OpenLogs() {
  context_.info_log.Open(HomeFile(context_.home, program_files::kAuthInfoLog).c_str(), kLogSizeCap, kLogBufferBytes,
                         true);
  context_.credit_log.Open(HomeFile(context_.home, program_files::kAuthCreditLog).c_str(), kLogSizeCap,
                           kLogBufferBytes, true);
  logs_open_ = true;
}

bool AuthServer::PrepareDatabase(std::string* why) {
  std::vector<ExampleAccount> accounts;
  switch (PrepareEmbeddedDatabase(context_.config, context_.home, &accounts, why)) {
    case EmbeddedDatabase::kFailed:
      *why = "Error: " + *why;
      context_.InfoLog("%s\n", why->c_str());
      return false;
    case EmbeddedDatabase::kCreated:
      context_.InfoLog("Info: created the database from %s\n", program_files::kAuthSchema);
      for (const ExampleAccount& account : accounts) {
        // Told once, on the console only; the log file outlives the
        // moment and only the digests are kept.
        std::printf("Example user %s has the password %s\n", account.user.c_str(), account.password.c_str());
        context_.InfoLog("Info: example user %s was given a random password (shown once on the console)\n",
                         account.user.c_str());
      }
      std::fflush(stdout);
      context_.info_log.Flush();
      return true;
    default: return true;
  }
}

bool AuthServer::Aio_AllocTables() { return context_.AllocateTables(); }

void AuthServer::Aio_FreeTables() {
  context_.FreeTables();
  socket_.Reset();
  bound_port_ = 0;
}

bool AuthServer::OpenSocket(std::string* why) {
  const bool ipv6 = context_.config.ip_protocol == 6;
  socket_.Reset(ipv6 ? CreateSocketV6(false) : CreateSocketV4(false));
  if (!socket_.valid()) {
    *why = "Error: cannot create the UDP socket";
    return false;
  }
  SetSendBuffer(socket_.get(), kSocketBufferBytes);
  SetRecvBuffer(socket_.get(), kSocketBufferBytes);
  SetNonBlocking(socket_.get(), false);
  context_.download_total = 0;
  context_.upload_total = 0;
  const uint16_t port = context_.config.service_port;
  if (!(ipv6 ? BindSocketV6(socket_.get(), port) : BindSocketV4(socket_.get(), port))) {
    *why = "Error: cannot bind UDP port " + std::to_string(port) + (ipv6 ? " (IPv6)" : " (IPv4)");
    return false;
  }
  bound_port_ = port;
  return true;
}

bool AuthServer::Aio_StartThreads(std::string* why) {
  if (!OpenSocket(why)) return false;
  for (int32_t i = 0; i < context_.worker_count; ++i) {
    workers_.push_back(std::make_unique<SqlWorker>(context_, Link(), i));
    if (!workers_.back()->Start()) {
      *why = "Error: cannot start an SQL worker thread";
      return false;
    }
  }
  SleepMs(kThreadStartPauseMs);
  // A login posted to a worker that has no queue yet would be refused, so
  // datagrams are taken only once every worker has published its id.
  const auto workers_ready = [this] {
    bool all = true;
    for (int32_t i = 0; i < context_.worker_count; ++i) all = all && context_.workers[i].thread_id.load() != 0;
    return all;
  };
  for (int step = 0; step < kWorkerReadySteps && !workers_ready(); ++step) SleepMs(kStartWaitStepMs);
  receive_thread_ = std::make_unique<AuthRecvThread>(context_, Link());
  service_thread_ = std::make_unique<AuthServiceThread>(context_, Link());
  if (!receive_thread_->Start(socket_.get()) || !service_thread_->Start() || !guard_saver_.Start()) {
    *why = "Error: cannot start the receive, the service or the guard's saving thread";
    return false;
  }
  const auto started = [&] {
    return context_.receive_record.started.load() != 0 && context_.service_record.started.load() != 0 &&
           workers_ready();
  };
  for (int step = 0; step < kStartWaitSteps && !started(); ++step) SleepMs(kStartWaitStepMs);
  return true;
}

void AuthServer::Aio_StopNow() {
  for (auto& worker : workers_) worker->RequestStop();
  for (auto& worker : workers_) worker->Join();
  workers_.clear();
  if (receive_thread_) {
    receive_thread_->RequestStop();
    receive_thread_->Join();
  }
  if (service_thread_) {
    service_thread_->RequestStop();
    service_thread_->Join();
  }
  receive_thread_.reset();
  service_thread_.reset();
  guard_saver_.Stop();
  // Written once no thread changes the guard any longer.
  context_.SaveLoginGuard();
  context_.guard_state.clear();
  Aio_FreeTables();
  if (logs_open_) {
    context_.info_log.Close();
    context_.credit_log.Close();
    logs_open_ = false;
  }
  instance_lock_.Release();
}

void AuthServer::DumpThreadStates(char* out, size_t size) const {
  size_t used = 0;
  if (size > 0) out[0] = '\0';
  const auto state = [](const std::atomic<uint8_t>& running) { return running.load() != 0 ? "Active" : "Unactive"; };
  AppendLine(out, size, &used, "Receive thread: state=%s datagrams=%llu\n", state(context_.receive_record.running),
             static_cast<unsigned long long>(context_.receive_record.datagrams.load()));
  AppendLine(out, size, &used, "Service thread: state=%s\n", state(context_.service_record.running));
  for (int32_t i = 0; i < context_.worker_count; ++i) {
    AppendLine(out, size, &used, "SQL worker %d: state=%s\n", i, state(context_.workers[i].running));
  }
}

int64_t AuthServer::NowSeconds() { return GetTimeOfDay(); }

uint32_t AuthServer::Tick() { return GetTickCount(); }

bool AuthServer::SendDatagram(const Endpoint& to, std::span<const uint8_t> bytes) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!to.ToSockaddr(&address, &length)) return false;
  const ssize_t sent = sendto(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(bytes.size());
}

bool AuthServer::PostToWorker(int32_t worker, uint32_t message, WPARAM wparam, LPARAM lparam) {
  if (worker < 0 || worker >= context_.worker_count) return false;
  const uint32_t id = context_.workers[worker].thread_id.load(std::memory_order_acquire);
  return id != 0 && PostThreadMessage(id, message, wparam, lparam);
}

void AuthServer::VerdictWritten(int32_t slot) {
  if (service_thread_) service_thread_->VerdictWritten(slot);
}

uint32_t AuthServer::Random32() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) value = GetTickCount() * 0x9E3779B1u ^ GetCurrentThreadId();
  return value;
}
