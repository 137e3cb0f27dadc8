#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "Ztp2p/ZtNetThread.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/socket_errors.h"
#include "platform/thread_messages.h"

namespace ztp2p {

namespace {

constexpr uint32_t kReadinessWaitMs = 62;
constexpr uint32_t kPassIntervalMs = 121;
constexpr uint32_t kTickMessageMs = 1000;
constexpr size_t kReceiveBufferBytes = 2180;
// Datagrams taken from the socket with one system call.
constexpr unsigned kReceiveBatch = 16;
constexpr int kErrorsBeforeYield = 1000;
constexpr int kEmptyDatagramsBeforeStop = 100;
constexpr uint32_t kNetDownWaitMs = 10;
constexpr uint32_t kNetDownDrainWaitMs = 20;
constexpr uint32_t kDebugWaitFailed = 10000;

uint64_t To100ns(const timeval& t) {
  return static_cast<uint64_t>(t.tv_sec) * 10'000'000ull + static_cast<uint64_t>(t.tv_usec) * 10ull;
}

// A stored tick that lies ahead of `now` counts from `now`.
uint32_t Elapsed(uint32_t& since, uint32_t now) {
  if (since > now) since = now;
  return now - since;
}

class NetLoop {
 public:
  explicit NetLoop(const ZtNetLoopConfig& c) : c_(c) {}
  void Run();

 private:
  void Begin();
  void CountSpeeds(uint32_t now);
  void TickMessage(uint32_t now);
  void Drain();

  const ZtNetLoopConfig& c_;
  ZtThreadState& state_ = *c_.state;
  uint8_t buffers_[kReceiveBatch][kReceiveBufferBytes];
  sockaddr_storage from_[kReceiveBatch];
  iovec vectors_[kReceiveBatch];
  mmsghdr messages_[kReceiveBatch];
  uint32_t lastPass_ = 0, lastTickMessage_ = 0, lastSpeed_ = 0;
  int64_t receivedAtSpeed_ = 0, sentAtSpeed_ = 0;
  int errors_ = 0;
};

void NetLoop::Begin() {
  state_.socket = c_.socket;
  state_.threadId = GetCurrentThreadId();
  state_.kernelTime = 0;
  state_.userTime = 0;
  state_.active = 1;
  state_.started = 1;
  if (c_.socket != INVALID_SOCKET) SetNonBlocking(c_.socket, false);
  lastPass_ = lastTickMessage_ = lastSpeed_ = GetTickCount();
  receivedAtSpeed_ = c_.shared->receivedBytes.load(std::memory_order_relaxed);
  sentAtSpeed_ = c_.shared->sentBytes.load(std::memory_order_relaxed);
}

void NetLoop::CountSpeeds(uint32_t now) {
  if (c_.speedInterval == 0) return;
  const uint32_t elapsed = Elapsed(lastSpeed_, now);
  if (elapsed < c_.speedInterval || elapsed == 0) return;
  const int64_t received = c_.shared->receivedBytes.load(std::memory_order_relaxed);
  const int64_t sent = c_.shared->sentBytes.load(std::memory_order_relaxed);
  c_.speeds->downloadSpeed = static_cast<uint32_t>((received - receivedAtSpeed_) * 1000 / elapsed);
  c_.speeds->uploadSpeed = static_cast<uint32_t>((sent - sentAtSpeed_) * 1000 / elapsed);
  receivedAtSpeed_ = received;
  sentAtSpeed_ = sent;
  lastSpeed_ = now;
  if (c_.notifyWindow && c_.notifyMessage)
    PostThreadMessage(c_.notifyWindow, c_.notifyMessage, 0, 0);
}

void NetLoop::TickMessage(uint32_t now) {
  if (Elapsed(lastTickMessage_, now) < kTickMessageMs) return;
  lastTickMessage_ = now;
  c_.env->PostTask(kZtMsgTick, 0, 0);
  ZtSampleThreadTimes(state_);
}

// Takes every waiting datagram, a batch per system call; what the engine
// sends in answer to a batch goes out together before the next one is read.
void NetLoop::Drain() {
  bool saw_datagram = false;
  int empty = 0;
  while (!state_.stop) {
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
      vectors_[i] = {buffers_[i], kReceiveBufferBytes};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = &from_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(c_.socket, messages_, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int error = MapErrnoToSocketError(errno);
      if (error == WSAEWOULDBLOCK) break;
      if (error == WSAENETDOWN) {
        SleepMs(kNetDownDrainWaitMs);
        break;
      }
      if (++errors_ >= kErrorsBeforeYield) {
        sched_yield();
        errors_ = 0;
      }
      break;
    }
    c_.env->BeginBatch();
    for (int i = 0; i < got && !state_.stop; ++i) {
      const size_t n = messages_[i].msg_len;
      if (n == 0) {
        ++empty;
        continue;
      }
      state_.debugCode = kZtNetDebugDatagram;
      if (n < kZtAckBytes || n > kZtMaxDatagramBytes) continue;
      saw_datagram = true;
      Endpoint sender;
      if (Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from_[i]), messages_[i].msg_hdr.msg_namelen,
                                      &sender))
        c_.engine->HandleDatagram(std::span<uint8_t>(buffers_[i], n), sender);
    }
    c_.env->Flush();
    // A short batch emptied the socket; the readiness wait sees what came since.
    if (got < static_cast<int>(kReceiveBatch) || empty >= kEmptyDatagramsBeforeStop) break;
  }
  if (saw_datagram) errors_ = 0;
}

void NetLoop::Run() {
  Begin();
  while (!state_.stop) {
    state_.debugCode = 0;
    state_.lastTick = GetTickCount();
    bool readable = false;
    bool waited = true;
    if (c_.socket == INVALID_SOCKET)
      SleepMs(kReadinessWaitMs);  // a core started without a socket only keeps time
    else
      waited = WaitReadable(c_.socket, readable, kReadinessWaitMs);
    if (state_.stop) break;
    const uint32_t now = GetTickCount();
    const bool pass_due = Elapsed(lastPass_, now) >= kPassIntervalMs;
    CountSpeeds(now);
    if (!waited) {
      TickMessage(now);
      state_.debugCode = kDebugWaitFailed;
      if (++errors_ >= kErrorsBeforeYield) {
        sched_yield();
        errors_ = 0;
        continue;
      }
      if (WSAGetLastError() == WSAENETDOWN) {
        SleepMs(kNetDownWaitMs);
        if (!pass_due) continue;
      }
    } else if (readable) {
      Drain();
    }
    if (pass_due) {
      c_.env->BeginBatch();
      c_.engine->PeriodicPass();
      c_.env->Flush();
      lastPass_ = GetTickCount();
    }
    TickMessage(now);
  }
  c_.env->BeginBatch();
  c_.engine->SendLeaves();
  c_.env->Flush();
  sched_yield();
  state_.active = 0;
}

}  // namespace

void ZtSampleThreadTimes(ZtThreadState& state) {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
  state.kernelTime = To100ns(usage.ru_stime);
  state.userTime = To100ns(usage.ru_utime);
}

void ZtRunNetLoop(const ZtNetLoopConfig& config) {
  if (!config.engine || !config.state || !config.shared || !config.speeds || !config.env) return;
  NetLoop loop(config);
  loop.Run();
}

uint32_t ZtSocketNetEnv::Tick() { return GetTickCount(); }

int64_t ZtSocketNetEnv::Seconds() { return GetTimeOfDay(); }

int ZtSocketNetEnv::SendTo(const Endpoint& to, std::span<const uint8_t> datagram) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!to.ToSockaddr(&address, &length)) return -1;
  if (!batching_ || datagram.size() > kZtMaxDatagramBytes)
    return SendNow(address, length, datagram.data(), datagram.size());
  if (queued_ == kSendBatch) {
    Flush();
    batching_ = true;
  }
  Outgoing& o = out_[queued_++];
  o.to = address;
  o.toLength = length;
  o.length = static_cast<uint16_t>(datagram.size());
  std::memcpy(o.bytes, datagram.data(), datagram.size());
  return static_cast<int>(datagram.size());
}

int ZtSocketNetEnv::SendNow(const sockaddr_storage& to, socklen_t length, const uint8_t* bytes, size_t size) {
  return static_cast<int>(
      sendto(socket_, bytes, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), length));
}

void ZtSocketNetEnv::Flush() {
  batching_ = false;
  if (queued_ == 0) return;
  iovec vectors[kSendBatch];
  mmsghdr messages[kSendBatch];
  for (size_t i = 0; i < queued_; ++i) {
    vectors[i] = {out_[i].bytes, out_[i].length};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &out_[i].to;
    messages[i].msg_hdr.msg_namelen = out_[i].toLength;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int sent = sendmmsg(socket_, messages, static_cast<unsigned>(queued_), MSG_NOSIGNAL);
  // A datagram that did not go out whole is sent once more after a yield,
  // as a single send would be.
  bool yielded = false;
  for (size_t i = 0; i < queued_; ++i) {
    if (sent > 0 && i < static_cast<size_t>(sent) && messages[i].msg_len == out_[i].length) continue;
    if (!yielded) {
      sched_yield();
      yielded = true;
    }
    SendNow(out_[i].to, out_[i].toLength, out_[i].bytes, out_[i].length);
  }
  queued_ = 0;
}

void ZtSocketNetEnv::Yield() { sched_yield(); }

void ZtSocketNetEnv::PostTask(uint32_t message, WPARAM wparam, LPARAM lparam) {
  if (taskThread_) PostThreadMessage(taskThread_->Load(), message, wparam, lparam);
}

Endpoint ZtWakeTarget(uint8_t family, uint16_t bound_port) {
  uint32_t v4 = 0;
  uint8_t v6[16] = {};
  const int found = ResolveHostPort("localhost", &v4, v6, 0);
  if (family == 6) {
    const bool has6 = found == kResolveIpv6Only || found == kResolveBoth;
    return Endpoint::V6(has6 ? v6 : in6addr_loopback.s6_addr, bound_port);
  }
  const bool has4 = found == kResolveIpv4Only || found == kResolveBoth;
  return Endpoint::V4(has4 ? v4 : INADDR_LOOPBACK, bound_port);
}

void ZtSendWakeUp(SOCKET socket, const Endpoint& target, uint16_t wake_key, uint16_t channel,
                  uint8_t half, uint16_t session_counter) {
  uint8_t d[kZtHeaderBytes];
  ZtBuildWakeDatagram(d, wake_key, channel, half, session_counter);
  sockaddr_storage address;
  socklen_t length = 0;
  if (!target.ToSockaddr(&address, &length)) return;
  auto send_once = [&] {
    return sendto(socket, d, sizeof(d), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  };
  if (send_once() == static_cast<ssize_t>(sizeof(d))) return;
  sched_yield();
  send_once();
}

bool ZtSocketNetEnv::IsLocalAddress(const Endpoint& address) {
  return isLocal && isLocal(address);
}

void ZtSocketNetEnv::ReleaseBlockClaim(uint16_t channel, uint32_t block) {
  if (onReleaseBlock) onReleaseBlock(channel, block);
}

void ZtSocketNetEnv::ReleaseHashLock(uint16_t channel) {
  if (onReleaseHashLock) onReleaseHashLock(channel);
}

}  // namespace ztp2p
