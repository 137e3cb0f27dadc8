#include "Ztp2p/ZtFtpSession.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>

#include "Ztp2p/KX_ZtCore2.h"
#include "transfer_formats/zt_types.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/socket_errors.h"

namespace ztp2p {
namespace {

constexpr int kListenBacklog = 5;
// What one session sends in one step before the others get their turn.
constexpr uint32_t kSendBudgetBytes = kZtBlockSize;
constexpr uint16_t kLowestActivePort = 1024;
constexpr uint32_t kHighestPort = 65535;
constexpr size_t kMaxCwdArgument = 3;
constexpr uint8_t kStreamOrder = 1;

void ShutAndClose(OwnedSocket& s) {
  if (!s.valid()) return;
  shutdown(s.get(), SHUT_RDWR);
  s.Reset();
}

bool RequiresLogin(int verb) {
  switch (verb) {
    case kFtpRetr:
    case kFtpPort:
    case kFtpPasv:
    case kFtpList:
    case kFtpAbor:
    case kFtpCwd:
    case kFtpPwd:
    case kFtpCdup:
    case kFtpRest:
    case kFtpNoop:
    case kFtpSize:
    case kFtpAskf:
    case kFtpInfo:
      return true;
    default:
      return false;
  }
}

// "/" followed by nothing or dots, at most three characters: the one
// directory there is.
bool IsRootDirectory(const std::string& argument) {
  if (argument.empty() || argument.size() > kMaxCwdArgument || argument[0] != '/') return false;
  return argument.find_first_not_of('.', 1) == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- core source

std::string ZtFtpCoreSource::TaskFileName() { return core_.fileName; }
int64_t ZtFtpCoreSource::FileSize() { return core_.fileSize; }
uint32_t ZtFtpCoreSource::BlockCount() { return core_.files.BlockMgr().BlockCount(); }
uint32_t ZtFtpCoreSource::BlockLength(uint32_t index) { return core_.files.BlockMgr().GetBlockLength(index); }
bool ZtFtpCoreSource::IsBlockFinished(uint32_t index) { return core_.files.BlockMgr().IsBlockFinished(index); }
bool ZtFtpCoreSource::ReadBlock(uint8_t* out, uint32_t index, uint32_t length) {
  return core_.files.ReadBlock(out, index, length);
}
bool ZtFtpCoreSource::IsRangeReady(int64_t offset, int64_t length) { return core_.files.IsRangeReady(offset, length); }
void ZtFtpCoreSource::SetStreamPosition(uint32_t index) { core_.SetStreamPosition(index); }
void ZtFtpCoreSource::SetStreamMode(uint8_t mode) { core_.SetStreamMode(mode); }
bool ZtFtpCoreSource::LocalNetMode() { return core_.localNetMode != 0; }

// ---------------------------------------------------------------- session

bool ZtFtpSession::Allocate() {
  try {
    block_.resize(kZtBlockSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool ZtFtpSession::TryAssign(OwnedSocket& control, int64_t now) {
  if (InUse()) return false;
  KX_LockGuard guard(lock_);
  if (InUse()) return false;
  Reset();
  control_ = std::move(control);
  lastActivity_ = now;
  retrTime_ = now;
  inUse_.store(true, std::memory_order_release);
  return true;
}

void ZtFtpSession::Reset() {
  KX_LockGuard guard(lock_);
  closeRequested_ = loggedIn_ = userAccepted_ = dataConnected_ = false;
  activeMode_ = listingPending_ = blockLoaded_ = waitingForBlock_ = false;
  dataPort_ = activePort_ = 0;
  commandId_ = kFtpQuit;
  state_ = kFtpStateNew;
  ShutAndClose(control_);
  ShutAndClose(data_);
  sendOffset_ = blockLength_ = blockIndex_ = 0;
  commands_.Clear();
  streamPosition_ = lastActivity_ = retrTime_ = 0;
  inUse_.store(false, std::memory_order_release);
}

void ZtFtpSession::Debug(const char* format, ...) const {
  if (env_.debug.load(std::memory_order_relaxed) == 0) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void ZtFtpSession::Reply(std::string_view text) {
  const int sent = SendSocketData(control_.get(), text.data(), static_cast<int>(text.size()), 0);
  if (sent != static_cast<int>(text.size())) closeRequested_ = true;
}

void ZtFtpSession::CloseDataConnection() {
  ShutAndClose(data_);
  dataPort_ = 0;
  dataConnected_ = false;
  activeMode_ = false;
  streamPosition_ = 0;
}

void ZtFtpSession::Step(int64_t now) {
  switch (state_) {
    case kFtpStateNew:
      Reply(kFtpReplyWelcome);
      state_ = kFtpStateCommands;
      lastActivity_ = now;
      return;
    case kFtpStateCommands:
      return StepCommands(now);
    case kFtpStateAwaitData:
      return StepAwaitData(now);
    case kFtpStateNextBlock:
    case kFtpStateSendBlock:
      return StepTransfer(now);
    default:
      closeRequested_ = true;
  }
}

void ZtFtpSession::AddWaits(std::vector<pollfd>* fds, bool* now_ready) const {
  if (!InUse()) return;
  if (closeRequested_ || state_ == kFtpStateNew || (state_ == kFtpStateCommands && commands_.HasLine()) ||
      (state_ == kFtpStateNextBlock && !waitingForBlock_)) {
    *now_ready = true;
    return;
  }
  fds->push_back(pollfd{control_.get(), POLLIN, 0});
  if (state_ == kFtpStateAwaitData && data_.valid())
    fds->push_back(pollfd{data_.get(), static_cast<short>(activeMode_ ? POLLOUT : POLLIN), 0});
  if (state_ == kFtpStateSendBlock) fds->push_back(pollfd{data_.get(), POLLOUT, 0});
}

// ---------------------------------------------------------------- commands

bool ZtFtpSession::ReceiveCommandBytes(int64_t now) {
  const int got = RecvSocketData(control_.get(), commands_.Tail(), static_cast<int>(commands_.Room()), 0);
  if (got > 0) {
    commands_.Commit(static_cast<uint32_t>(got));
    return true;
  }
  if (got != kSocketWouldBlock || now - lastActivity_ >= kZtFtpIdleSeconds) {
    closeRequested_ = true;
    return false;
  }
  return commands_.Held() > 0;
}

void ZtFtpSession::StepCommands(int64_t now) {
  if (!ReceiveCommandBytes(now)) return;
  if (commands_.HasLine()) Debug("[Ftp Session:%u] raw string :%s\n", index_, std::string(commands_.HeldText()).c_str());
  std::string line;
  switch (commands_.Take(&line)) {
    case ZtFtpLineBuffer::Next::kNone:
      return;
    case ZtFtpLineBuffer::Next::kTooLong:
      Reply(kFtpReplyLineTooLong);
      lastActivity_ = now;
      return;
    case ZtFtpLineBuffer::Next::kLine:
      break;
  }
  const std::optional<ZtFtpCommandLine> command = ZtFtpCommandLine::Decode(line);
  if (!command) {
    closeRequested_ = true;
    return;
  }
  Debug("[Ftp Session:%u] :%s\n", index_, line.c_str());
  lastActivity_ = now;
  commandId_ = command->verb;
  Debug("[Ftp Session:%u] : Command id=%d\n", index_, commandId_);
  Serve(*command, now);
}

void ZtFtpSession::Serve(const ZtFtpCommandLine& command, int64_t now) {
  if (RequiresLogin(command.verb) && !loggedIn_) {
    closeRequested_ = true;
    return;
  }
  const std::string& argument = command.argument;
  switch (command.verb) {
    case kFtpUser: return ServeUser(argument);
    case kFtpPass: return ServePass(argument);
    case kFtpRetr: return ServeRetr(argument, now);
    case kFtpPort: return ServePort(argument);
    case kFtpPasv: return ServePasv();
    case kFtpList: return ServeList(now);
    case kFtpRest: return ServeRest(argument);
    case kFtpSize: return ServeSize(argument);
    case kFtpCwd: return ServeCwd(argument);
    case kFtpAskf: return ServeAskf(argument);
    case kFtpAbor:
      CloseDataConnection();
      return Reply(kFtpReplyAborOk);
    case kFtpQuit:
      // The player is leaving: whether the goodbye arrives does not matter.
      SendSocketData(control_.get(), kFtpReplyGoodbye.data(), static_cast<int>(kFtpReplyGoodbye.size()), 0);
      closeRequested_ = true;
      return;
    case kFtpPwd:
      CloseDataConnection();
      return Reply(kFtpReplyPwd);
    case kFtpCdup:
      CloseDataConnection();
      return Reply(kFtpReplyCdupOk);
    case kFtpNoop:
      CloseDataConnection();
      return Reply(kFtpReplyCommandOk);
    case kFtpType:
    case kFtpMode:
      return Reply(kFtpReplyCommandOk);
    case kFtpSyst:
      return Reply(kFtpReplySyst);
    case kFtpFeat:
      return Reply(kFtpReplyFeat);
    case kFtpOpts:
      if (argument.empty()) {
        closeRequested_ = true;
        return;
      }
      return Reply(kFtpReplyCommandOk);
    case kFtpInfo:
      return Reply(ZtFtpInfoReply{env_.source.LocalNetMode()}.Encode());
    default:
      return Reply(kFtpReplyUnknown);
  }
}

void ZtFtpSession::ServeUser(const std::string& argument) {
  if (argument.empty()) {
    closeRequested_ = true;
    return;
  }
  userAccepted_ = env_.settings.user.empty() || argument == env_.settings.user;
  // The same answer either way: a wrong name shows only at the password.
  Reply(kFtpReplyUserOk);
}

void ZtFtpSession::ServePass(const std::string& argument) {
  if (argument.empty()) {
    closeRequested_ = true;
    return;
  }
  if (userAccepted_ && (env_.settings.password.empty() || argument == env_.settings.password)) {
    loggedIn_ = true;
    Reply(kFtpReplyLoginOk);
    return;
  }
  Reply(kFtpReplyBadLogin);
  closeRequested_ = true;
}

void ZtFtpSession::ServePasv() {
  streamPosition_ = 0;
  CloseDataConnection();
  OwnedSocket s(CreateSocketV4(true));
  if (!s.valid()) {
    closeRequested_ = true;
    return;
  }
  SetNonBlocking(s.get(), false);
  SetSendBuffer(s.get(), kZtFtpDataBufferBytes);
  // The same few ports serve transfer after transfer, while the closed
  // connections of earlier ones linger.
  SetReuseAddress(s.get(), true);
  uint32_t port = 0;
  bool bound = false;
  for (uint32_t i = 0; i < kZtFtpPortTries && !bound; ++i) {
    port = uint32_t{env_.settings.dataPortBase} + kZtFtpPortsPerSession * index_ + i;
    if (port > kHighestPort) break;
    bound = BindSocketV4(s.get(), kZtFtpLoopbackText, static_cast<uint16_t>(port));
  }
  if (!bound || listen(s.get(), kListenBacklog) != 0) {
    closeRequested_ = true;
    return;
  }
  data_ = std::move(s);
  dataPort_ = static_cast<uint16_t>(port);
  Reply(ZtFtpPasvReply{kZtFtpLoopback, dataPort_}.Encode());
}

void ZtFtpSession::ServePort(const std::string& argument) {
  const std::optional<ZtFtpPortCommand> port = ZtFtpPortCommand::Decode(argument);
  // Data connections stay on this machine's loopback address, and never
  // reach the ports of the system's own services.
  if (!port || port->address != kZtFtpLoopback || port->port < kLowestActivePort) {
    Reply(kFtpReplyBadPort);
    return;
  }
  CloseDataConnection();
  activeMode_ = true;
  activePort_ = port->port;
  Reply(kFtpReplyCommandOk);
}

bool ZtFtpSession::IsServedName(const std::string& argument) const {
  const std::string_view name = ZtFtpRequestedName(argument);
  return !name.empty() && name == env_.settings.servedName;
}

bool ZtFtpSession::BeginDataTransfer(int64_t now) {
  if (!data_.valid() && !activeMode_) {
    Reply(kFtpReplyNotReady);
    return false;
  }
  if (activeMode_ && !data_.valid() && !OpenActiveConnection()) {
    CloseDataConnection();
    Reply(kFtpReplyNoConnection);
    return false;
  }
  retrTime_ = now;
  state_ = kFtpStateAwaitData;
  return true;
}

void ZtFtpSession::ServeRetr(const std::string& argument, int64_t now) {
  if (ZtFtpRequestedName(argument).empty()) {
    closeRequested_ = true;
    return;
  }
  if (!IsServedName(argument)) {
    CloseDataConnection();
    Reply(kFtpReplyNoFile);
    return;
  }
  if (BeginDataTransfer(now)) listingPending_ = false;
}

void ZtFtpSession::ServeList(int64_t now) {
  if (BeginDataTransfer(now)) listingPending_ = true;
}

void ZtFtpSession::ServeRest(const std::string& argument) {
  const std::optional<ZtFtpRestCommand> rest = ZtFtpRestCommand::Decode(argument);
  if (!rest || rest->offset < 0 || rest->offset >= env_.source.FileSize()) {
    closeRequested_ = true;
    return;
  }
  streamPosition_ = rest->offset;
  Reply(ZtFtpRestReply{rest->offset}.Encode());
  env_.source.SetStreamPosition(static_cast<uint32_t>(rest->offset / kZtBlockSize));
}

void ZtFtpSession::ServeSize(const std::string& argument) {
  if (!IsServedName(argument)) {
    Reply(kFtpReplyNoFile);
    return;
  }
  Reply(ZtFtpSizeReply{env_.source.FileSize()}.Encode());
}

void ZtFtpSession::ServeCwd(const std::string& argument) {
  CloseDataConnection();
  Reply(IsRootDirectory(argument) ? kFtpReplyCwdOk : kFtpReplyNoDirectory);
}

void ZtFtpSession::ServeAskf(const std::string& argument) {
  const std::optional<ZtFtpAskfCommand> askf = ZtFtpAskfCommand::Decode(argument);
  if (!askf || askf->offset < 0 || askf->length < 0) {
    closeRequested_ = true;
    return;
  }
  const int64_t size = env_.source.FileSize();
  int64_t length = askf->length;
  if (length > size - askf->offset) length = size > askf->offset ? size - askf->offset : 0;
  const bool ready = env_.source.IsRangeReady(askf->offset, length);
  env_.source.SetStreamPosition(static_cast<uint32_t>(askf->offset / kZtBlockSize));
  Reply(ready ? kFtpReplyRangeReady : kFtpReplyRangeNotReady);
}

// ---------------------------------------------------------------- transfers

bool ZtFtpSession::PlayerInterrupts() {
  if (commands_.Held() > 0) return true;
  bool ready = false;
  if (!WaitReadable(control_.get(), ready, 0)) {
    closeRequested_ = true;
    return false;
  }
  return ready;
}

void ZtFtpSession::EndTransfer(std::string_view reply, int64_t now) {
  CloseDataConnection();
  Reply(reply);
  lastActivity_ = now;
  state_ = kFtpStateCommands;
  blockLoaded_ = false;
  waitingForBlock_ = false;
  listingPending_ = false;
}

bool ZtFtpSession::OpenActiveConnection() {
  OwnedSocket s(CreateSocketV4(true));
  if (!s.valid()) return false;
  SetNonBlocking(s.get(), false);
  SetSendBuffer(s.get(), kZtFtpDataBufferBytes);
  if (!BindSocketV4(s.get(), kZtFtpLoopbackText, 0)) return false;
  if (ConnectSocket(s.get(), kZtFtpLoopbackText, activePort_) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) return false;
  data_ = std::move(s);
  return true;
}

// A passive data socket takes the first connection from 127.0.0.1 and then
// no other: the listening socket is closed.
bool ZtFtpSession::TakePassiveConnection() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    OwnedSocket connection(accept(data_.get(), reinterpret_cast<sockaddr*>(&peer), &length));
    if (!connection.valid()) return false;
    if (peer.sin_family != AF_INET || ntohl(peer.sin_addr.s_addr) != kZtFtpLoopback) {
      ShutAndClose(connection);
      continue;
    }
    ShutAndClose(data_);
    data_ = std::move(connection);
    SetSendBuffer(data_.get(), kZtFtpDataBufferBytes);
    return true;
  }
}

bool ZtFtpSession::ActiveConnectionReady(int64_t now) {
  bool ready = false;
  if (!WaitWritable(data_.get(), ready, 0) || !ready) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(data_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    EndTransfer(kFtpReplyNoConnection, now);
    return false;
  }
  return true;
}

void ZtFtpSession::StepAwaitData(int64_t now) {
  const int64_t waited = now - retrTime_;
  if (waited > kZtFtpDataWaitSeconds || waited < 0) {
    closeRequested_ = true;
    return;
  }
  if (PlayerInterrupts()) return EndTransfer(kFtpReplyWaitAbort, now);
  if (closeRequested_) return;
  if (!(activeMode_ ? ActiveConnectionReady(now) : TakePassiveConnection())) return;
  dataConnected_ = true;
  SetNonBlocking(data_.get(), false);
  if (env_.settings.announce) Reply(kFtpReplyStart);
  if (listingPending_) return SendListing(now);
  state_ = kFtpStateNextBlock;
  blockLoaded_ = false;
  waitingForBlock_ = false;
}

void ZtFtpSession::SendListing(int64_t now) {
  const std::string& listing = env_.listing;
  const int sent = SendSocketData(data_.get(), listing.data(), static_cast<int>(listing.size()), 0);
  EndTransfer(sent == static_cast<int>(listing.size()) ? kFtpReplyDone : kFtpReplyTransferAbort, now);
}

void ZtFtpSession::StepTransfer(int64_t now) {
  uint32_t sent = 0;
  while (!closeRequested_ && (state_ == kFtpStateNextBlock || state_ == kFtpStateSendBlock)) {
    if (PlayerInterrupts()) return EndTransfer(kFtpReplyTransferAbort, now);
    if (closeRequested_) return;
    if (state_ == kFtpStateNextBlock) {
      if (!LoadNextBlock(now)) return;
    } else if (!SendBlockRange(now, &sent) || sent >= kSendBudgetBytes) {
      return;
    }
  }
}

bool ZtFtpSession::SetUpBlockRange() {
  ZtFtpBlockSource& source = env_.source;
  if (streamPosition_ >= source.FileSize()) return false;
  const uint64_t index = static_cast<uint64_t>(streamPosition_) / kZtBlockSize;
  const uint32_t offset = static_cast<uint32_t>(static_cast<uint64_t>(streamPosition_) % kZtBlockSize);
  if (index >= source.BlockCount()) return false;
  const uint32_t length = source.BlockLength(static_cast<uint32_t>(index));
  if (offset >= length) return false;
  streamPosition_ += length - offset;
  blockIndex_ = static_cast<uint32_t>(index);
  blockLength_ = length;
  sendOffset_ = offset;
  source.SetStreamMode(kStreamOrder);
  source.SetStreamPosition(blockIndex_);
  blockLoaded_ = true;
  return true;
}

bool ZtFtpSession::LoadNextBlock(int64_t now) {
  ZtFtpBlockSource& source = env_.source;
  if (!blockLoaded_ && !SetUpBlockRange()) {
    EndTransfer(kFtpReplyDone, now);
    return false;
  }
  if (!source.IsBlockFinished(blockIndex_)) {
    source.SetStreamPosition(blockIndex_);
    waitingForBlock_ = true;
    // A block that does not come is not waited for without end.
    const int64_t idle = now - lastActivity_;
    if (idle > kZtFtpIdleSeconds || idle < 0) EndTransfer(kFtpReplyTransferAbort, now);
    return false;
  }
  waitingForBlock_ = false;
  if (!source.ReadBlock(block_.data(), blockIndex_, blockLength_)) {
    EndTransfer(kFtpReplyIoError, now);
    return false;
  }
  source.SetStreamPosition(blockIndex_ + 1);
  lastActivity_ = now;
  state_ = kFtpStateSendBlock;
  return true;
}

bool ZtFtpSession::SendBlockRange(int64_t now, uint32_t* sent_in_step) {
  const int64_t idle = now - lastActivity_;
  if (idle > kZtFtpIdleSeconds || idle < 0) {
    EndTransfer(kFtpReplyTransferAbort, now);
    return false;
  }
  while (sendOffset_ < blockLength_) {
    const int sent = SendSocketData(data_.get(), block_.data() + sendOffset_,
                                    static_cast<int>(blockLength_ - sendOffset_), 0);
    if (sent == kSocketWouldBlock) return false;
    if (sent < 0) {
      EndTransfer(kFtpReplyTransferAbort, now);
      return false;
    }
    sendOffset_ += static_cast<uint32_t>(sent);
    *sent_in_step += static_cast<uint32_t>(sent);
  }
  state_ = kFtpStateNextBlock;
  blockLoaded_ = false;
  lastActivity_ = now;
  return true;
}

// ---------------------------------------------------------------- table

ZtFtpSessionTable::ZtFtpSessionTable(const ZtFtpSettings& settings, ZtFtpBlockSource& source,
                                     const std::atomic<uint8_t>& debug)
    : env_{settings, source, debug, ZtFtpListing{source.FileSize(), settings.servedName}.Encode()} {}

bool ZtFtpSessionTable::Allocate() {
  try {
    for (uint32_t i = 0; i < kZtFtpSessionCount; ++i) {
      sessions_.push_back(std::make_unique<ZtFtpSession>(i, env_));
      if (!sessions_.back()->Allocate()) return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool ZtFtpSessionTable::Admit(OwnedSocket control, int64_t now) {
  SetNonBlocking(control.get(), false);
  SetOobInline(control.get(), true);
  SetRecvBuffer(control.get(), kZtFtpDataBufferBytes);
  for (auto& s : sessions_)
    if (s->TryAssign(control, now)) return true;
  ShutAndClose(control);
  return false;
}

void ZtFtpSessionTable::WaitForWork(uint32_t ms) const {
  std::vector<pollfd> fds;
  bool now_ready = false;
  for (const auto& s : sessions_) s->AddWaits(&fds, &now_ready);
  if (now_ready) return;
  if (fds.empty()) {
    SleepMs(ms);
    return;
  }
  poll(fds.data(), fds.size(), static_cast<int>(ms));
}

void ZtFtpSessionTable::Pass(int64_t now) {
  for (auto& s : sessions_)
    if (s->InUse() && !s->CloseRequested()) s->Step(now);
  for (auto& s : sessions_)
    if (s->InUse() && s->CloseRequested()) s->Reset();
}

void ZtFtpSessionTable::ResetAll() {
  for (auto& s : sessions_)
    if (s->InUse()) s->Reset();
}

uint32_t ZtFtpSessionTable::InUseCount() const {
  uint32_t n = 0;
  for (const auto& s : sessions_) n += s->InUse() ? 1 : 0;
  return n;
}

}  // namespace ztp2p
