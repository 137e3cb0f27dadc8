// UDP segmentation offload on send and receive offload on receive for the
// net thread's socket. Both only change how many datagrams one system call
// carries: a run of equal-size datagrams to one peer leaves as one send that
// the kernel (or the device) cuts back into the same datagrams, and a
// receive may return several datagrams of one flow end to end with their
// segment size beside them. What crosses the wire is the same either way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/compat.h"

namespace ztp2p {

// The kernel takes at most this many segments in one send, and no more
// bytes than one UDP datagram can hold.
inline constexpr size_t kZtGsoMaxSegments = 64;
inline constexpr size_t kZtGsoMaxBytes = 65000;
// A coalesced receive is never longer than one IP packet.
inline constexpr size_t kZtGroBufferBytes = 65536;

// The environment variable that turns both offloads off for every core of
// the process ("0", "off" or "no"); the core's own setting is udpOffload.
inline constexpr const char* kZtOffloadVariable = "TORVANE_ZT_UDP_OFFLOAD";
bool ZtOffloadAllowedByEnvironment();

struct ZtOffloadMode {
  bool send = false;     // runs leave as one segmented send
  bool receive = false;  // the socket may hand over coalesced datagrams
};

// Asks the kernel for each offload on `socket` when `wanted`; an offload the
// kernel refuses stays off, and the first refusal of each kind in the
// process is logged.
ZtOffloadMode ZtProbeUdpOffload(SOCKET socket, bool wanted);
// Logged once in the process when a path refuses segmented sends after the
// probe allowed them.
void ZtLogSendOffloadRefused(int error);

// A run of datagrams in a send batch that leaves with one system call:
// `count` datagrams from `first`, all `segment` bytes long but the last,
// which may be shorter.
struct ZtSendRun {
  size_t first = 0;
  size_t count = 0;
  size_t segment = 0;
  size_t bytes = 0;
};

// The most datagrams ZtGroupByPeer orders.
inline constexpr size_t kZtGroupMaxDatagrams = 64;

// Orders a batch of `count` datagrams for cutting into runs: each peer's
// datagrams follow one another, peers in the order of their first datagram,
// and every peer's own datagrams in the batch's order. `order` gets the
// batch positions in that order; a batch of more than kZtGroupMaxDatagrams
// keeps its own order. A batch
// that answers several peers at once (one acknowledgement per datagram taken
// in) holds each peer's answers in pieces between the others'; together
// they leave as one send and reach the peer as one receive, and the peer
// sends its next datagrams as one run in turn. Only the order between peers
// changes, which nothing depends on.
template <typename SamePeer>
void ZtGroupByPeer(size_t count, SamePeer same_peer, std::span<size_t> order) {
  if (count > kZtGroupMaxDatagrams) {
    for (size_t i = 0; i < count; ++i) order[i] = i;
    return;
  }
  uint64_t taken = 0;
  size_t placed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (taken >> i & 1) continue;
    order[placed++] = i;
    for (size_t j = i + 1; j < count; ++j) {
      if (!(taken >> j & 1) && same_peer(i, j)) {
        taken |= uint64_t{1} << j;
        order[placed++] = j;
      }
    }
  }
}

// Cuts a batch into runs. `same_peer(a, b)` tells whether datagrams a and b
// go to one address. Runs keep the batch's order; a datagram that cannot
// join its predecessor's run begins a new one. With `segmenting` false every
// datagram is a run of its own.
template <typename SamePeer>
size_t ZtPlanSendRuns(std::span<const uint16_t> lengths, SamePeer same_peer, bool segmenting,
                      std::span<ZtSendRun> out) {
  size_t runs = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (segmenting && runs > 0) {
      ZtSendRun& r = out[runs - 1];
      const size_t last = r.first + r.count - 1;
      // A shorter datagram ends a run, so only a run whose last one is full
      // size takes another.
      const bool open = lengths[last] == r.segment && lengths[i] <= r.segment && lengths[i] > 0;
      if (open && r.count < kZtGsoMaxSegments && r.bytes + lengths[i] <= kZtGsoMaxBytes &&
          same_peer(last, i)) {
        ++r.count;
        r.bytes += lengths[i];
        continue;
      }
    }
    out[runs++] = ZtSendRun{i, 1, lengths[i], lengths[i]};
  }
  return runs;
}

// Calls `each(datagram)` for every datagram in a received buffer: the whole
// buffer, or with a segment size from the kernel, pieces of that size with
// the last one possibly shorter.
template <typename Each>
void ZtForEachSegment(std::span<uint8_t> buffer, size_t segment, Each each) {
  if (segment == 0 || segment >= buffer.size()) {
    each(buffer);
    return;
  }
  for (size_t at = 0; at < buffer.size(); at += segment)
    each(buffer.subspan(at, std::min(segment, buffer.size() - at)));
}

}  // namespace ztp2p
