#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include "Ztp2p/ZtNetThread.h"
#include "Ztp2p/ZtWaitSpin.h"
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
// While a batch holds one peer's datagrams only, what the engine sends in
// answer goes out after every this many of them, not only at the end: a
// peer that waits for the acknowledgements of its window starts on the next
// datagrams while this side still works through the rest. A little over
// half of the largest window was fastest and cheapest on a one-seed
// download. With several peers in a batch this side is the one behind, and
// fewer, larger sends serve it better. Acknowledgements do not count: what
// answers them is this side's next data, which leaves as one run at the end
// of the batch instead of in pieces (a peer busy with other senders
// acknowledges more than this many at once).
constexpr unsigned kAnswerEvery = 7;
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

// Room for the control messages of a receive: the segment size of a
// coalesced one and the time the datagram came.
union ReceiveControl {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
};

// The segment size a coalesced receive carries; 0 when it holds one datagram.
size_t SegmentSizeOf(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
    return segment > 0 ? static_cast<size_t>(segment) : 0;
  }
  return 0;
}

class NetLoop {
 public:
  explicit NetLoop(const ZtNetLoopConfig& c)
      : c_(c),
        stride_(c.coalescedReceive ? kZtGroBufferBytes : kReceiveBufferBytes),
        buffers_(new uint8_t[kReceiveBatch * stride_]) {}
  void Run();

 private:
  void Begin();
  void CountSpeeds(uint32_t now);
  void TickMessage(uint32_t now);
  // Takes and handles every waiting datagram; whether there was any.
  bool Drain();
  bool OneSender(int got) const;
  // The readiness wait, after a run of polls while the waits are short and
  // wake-ups slow. A poll that found datagrams has handled them already and
  // leaves `readable` false.
  bool WaitForDatagrams(bool& readable);
  // Judges the last sleep by the arrival of the first datagram received
  // after it.
  void MeasureWakeUp(msghdr& first);
  void PrepareReceive();
  // One datagram as it came off the wire (from an address that could not be
  // read when `sender` is null).
  void HandleOne(std::span<uint8_t> datagram, const Endpoint* sender, bool& saw_datagram);

  const ZtNetLoopConfig& c_;
  ZtThreadState& state_ = *c_.state;
  // A receive buffer holds a whole coalesced run where the socket may
  // hand one over, else one datagram and more than the longest one.
  const size_t stride_;
  std::unique_ptr<uint8_t[]> buffers_;
  ReceiveControl controls_[kReceiveBatch];
  sockaddr_storage from_[kReceiveBatch];
  iovec vectors_[kReceiveBatch];
  mmsghdr messages_[kReceiveBatch];
  uint32_t lastPass_ = 0, lastTickMessage_ = 0, lastSpeed_ = 0;
  int64_t receivedAtSpeed_ = 0, sentAtSpeed_ = 0;
  int errors_ = 0;
  ZtWaitSpin spin_;
  // A readable sleep ended, and the first datagram after it is still to be
  // received.
  bool woke_ = false;
};

void NetLoop::Begin() {
  state_.socket = c_.socket;
  state_.threadId = GetCurrentThreadId();
  state_.kernelTime = 0;
  state_.userTime = 0;
  state_.active = 1;
  state_.started = 1;
  if (c_.socket != INVALID_SOCKET) {
    SetNonBlocking(c_.socket, false);
    // Arrival times, to tell how long a wake-up takes (without them the
    // thread never polls).
    const int on = 1;
    setsockopt(c_.socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  }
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

void NetLoop::PrepareReceive() {
  for (unsigned i = 0; i < kReceiveBatch; ++i) {
    vectors_[i] = {buffers_.get() + i * stride_, stride_};
    messages_[i] = {};
    msghdr& m = messages_[i].msg_hdr;
    m.msg_name = &from_[i];
    m.msg_namelen = sizeof(from_[i]);
    m.msg_iov = &vectors_[i];
    m.msg_iovlen = 1;
    m.msg_control = controls_[i].bytes;
    m.msg_controllen = sizeof(controls_[i].bytes);
  }
}

void NetLoop::HandleOne(std::span<uint8_t> datagram, const Endpoint* sender, bool& saw_datagram) {
  state_.debugCode = kZtNetDebugDatagram;
  if (datagram.size() < kZtAckBytes || datagram.size() > kZtMaxDatagramBytes) return;
  saw_datagram = true;
  if (sender) c_.engine->HandleDatagram(datagram, *sender);
}

// Whether the first `got` datagrams received all came from one address.
bool NetLoop::OneSender(int got) const {
  const socklen_t length = messages_[0].msg_hdr.msg_namelen;
  for (int i = 1; i < got; ++i)
    if (messages_[i].msg_hdr.msg_namelen != length || std::memcmp(&from_[i], &from_[0], length) != 0)
      return false;
  return true;
}

// Takes every waiting datagram, a batch per system call; what the engine
// sends in answer to a batch goes out before the next one is read (and
// within it, see kAnswerEvery).
// A coalesced receive is cut back into its datagrams, each handled as if it
// had come alone.
bool NetLoop::Drain() {
  bool received = false;
  bool saw_datagram = false;
  int empty = 0;
  while (!state_.stop) {
    PrepareReceive();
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
    received = true;
    if (woke_) MeasureWakeUp(messages_[0].msg_hdr);
    c_.env->BeginBatch();
    const bool answer_early = OneSender(got);
    unsigned handled = 0;
    for (int i = 0; i < got && !state_.stop; ++i) {
      msghdr& m = messages_[i].msg_hdr;
      const std::span<uint8_t> received(buffers_.get() + i * stride_, messages_[i].msg_len);
      if (received.empty()) {
        ++empty;
        continue;
      }
      Endpoint sender;
      const bool known = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from_[i]), m.msg_namelen, &sender);
      const size_t segment = c_.coalescedReceive ? SegmentSizeOf(m) : 0;
      ZtForEachSegment(received, segment, [&](std::span<uint8_t> datagram) {
        if (state_.stop) return;
        HandleOne(datagram, known ? &sender : nullptr, saw_datagram);
        if (answer_early && datagram.size() > kZtAckBytes && ++handled % kAnswerEvery == 0) {
          c_.env->Flush();
          c_.env->BeginBatch();
        }
      });
    }
    c_.env->Flush();
    // A short batch emptied the socket; the readiness wait sees what came since.
    if (got < static_cast<int>(kReceiveBatch) || empty >= kEmptyDatagramsBeforeStop) break;
  }
  if (saw_datagram) errors_ = 0;
  return received;
}

// Polls the socket while the waits are short and wake-ups slow (see
// ZtWaitSpin), yielding between polls so that a thread this one waits for
// gets the CPU when they share one, then sleeps in the readiness wait. A
// poll is an attempt to receive: a datagram found is taken in the same
// system call that finds it.
bool NetLoop::WaitForDatagrams(bool& readable) {
  if (spin_.LimitNs() > 0) {
    const uint64_t until = ZtMonotonicNs() + spin_.LimitNs();
    do {
      if (Drain()) return true;
      sched_yield();
    } while (!state_.stop && ZtMonotonicNs() < until);
  }
  const uint64_t from = ZtRealtimeNs();
  const bool waited = WaitReadable(c_.socket, readable, kReadinessWaitMs);
  if (!waited) return false;
  spin_.SleepEnded(from, ZtRealtimeNs(), readable);
  woke_ = readable;
  return true;
}

void NetLoop::MeasureWakeUp(msghdr& first) {
  spin_.ArrivalAfterSleep(ZtArrivalNs(first));
  c_.shared->wakeNs = spin_.WakeNs();
  woke_ = false;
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
      waited = WaitForDatagrams(readable);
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

namespace {

// Room for the one control message of a segmented send: its segment size.
union SegmentControl {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(uint16_t))];
};

void DescribeRun(const ZtSendRun& run, iovec* vectors, sockaddr_storage& to, socklen_t to_length,
                 SegmentControl& control, msghdr& message) {
  message = {};
  message.msg_name = &to;
  message.msg_namelen = to_length;
  message.msg_iov = &vectors[run.first];
  message.msg_iovlen = run.count;
  if (run.count < 2) return;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(run.segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
}

// The errors with which a kernel or a device turns a segmented send down:
// no checksum offload on the way out (EIO), a segment larger than the
// path's packets (EMSGSIZE, or EINVAL from older kernels), where a plain
// send of the same datagram is split by the IP layer and goes.
bool RefusesSegmenting(int error) {
  return error == EIO || error == EINVAL || error == EMSGSIZE || error == EOPNOTSUPP;
}

}  // namespace

bool ZtSocketNetEnv::SamePeer(size_t a, size_t b) const {
  return out_[a].toLength == out_[b].toLength && std::memcmp(&out_[a].to, &out_[b].to, out_[a].toLength) == 0;
}

void ZtSocketNetEnv::Flush() {
  batching_ = false;
  if (queued_ == 0) return;
  // Runs are cut from the batch with each peer's datagrams brought together;
  // positions below are places in that order (Queued).
  if (segmenting_)
    ZtGroupByPeer(queued_, [this](size_t a, size_t b) { return SamePeer(a, b); }, order_);
  else
    for (size_t i = 0; i < queued_; ++i) order_[i] = i;
  uint16_t lengths[kSendBatch];
  for (size_t i = 0; i < queued_; ++i) lengths[i] = Queued(i).length;
  ZtSendRun runs[kSendBatch];
  const size_t count = ZtPlanSendRuns(std::span<const uint16_t>(lengths, queued_),
                                      [this](size_t a, size_t b) { return SamePeer(order_[a], order_[b]); },
                                      segmenting_, runs);
  iovec vectors[kSendBatch];
  for (size_t i = 0; i < queued_; ++i) vectors[i] = {Queued(i).bytes, Queued(i).length};
  mmsghdr messages[kSendBatch];
  SegmentControl controls[kSendBatch];
  for (size_t r = 0; r < count; ++r) {
    messages[r] = {};
    Outgoing& head = Queued(runs[r].first);
    DescribeRun(runs[r], vectors, head.to, head.toLength, controls[r], messages[r].msg_hdr);
  }
  const int sent = sendmmsg(socket_, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
  // A datagram that did not go out whole is sent once more after a yield,
  // as a single send would be.
  bool yielded = false;
  for (size_t r = 0; r < count; ++r) {
    if (sent > 0 && r < static_cast<size_t>(sent) && messages[r].msg_len == runs[r].bytes) continue;
    if (!yielded) {
      sched_yield();
      yielded = true;
    }
    const size_t settled = runs[r].count > 1 ? ResendRun(messages[r].msg_hdr, runs[r]) : 0;
    SendEach(runs[r], settled);
  }
  queued_ = 0;
}

// The once-more of a segmented run, itself segmented. Answers how many of
// the run's datagrams that settled: all when it went out or failed for a
// reason a plain send shares; when the kernel turned the segmenting down,
// the first one, which has then had its plain send, and the rest go out one
// by one.
size_t ZtSocketNetEnv::ResendRun(msghdr& message, const ZtSendRun& run) {
  if (!segmenting_) return 0;
  const ssize_t n = sendmsg(socket_, &message, MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(run.bytes)) return run.count;
  const int error = n < 0 ? errno : 0;
  if (!RefusesSegmenting(error)) return run.count;
  // Only when a plain send of the same datagram works was it the segmenting
  // that failed, and never the address.
  const Outgoing& o = Queued(run.first);
  if (SendNow(o.to, o.toLength, o.bytes, o.length) == o.length) {
    segmenting_ = false;
    ZtLogSendOffloadRefused(error);
  }
  return 1;
}

void ZtSocketNetEnv::SendEach(const ZtSendRun& run, size_t from) {
  for (size_t i = run.first + from; i < run.first + run.count; ++i) {
    const Outgoing& o = Queued(i);
    SendNow(o.to, o.toLength, o.bytes, o.length);
  }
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
