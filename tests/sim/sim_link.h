// A deterministic in-process network for protocol engines: a simulated
// millisecond clock and a link that loses, duplicates, delays and reorders
// datagrams from a seeded random generator. Engines attach a receiver at
// their endpoint and periodic tasks at their cadence; a test then runs the
// clock until a condition holds. Both libraries' engine tests run on it, so
// loss, handshake and time-out behaviour is tested without root, sockets or
// a process-wide clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "base/endpoint.h"

namespace sim {

struct Frame {
  uint64_t deliverAt = 0;
  uint64_t order = 0;
  Endpoint from;
  Endpoint to;
  std::vector<uint8_t> bytes;
};

class SimLink {
 public:
  explicit SimLink(uint32_t seed = 1) : rng_(seed) {}
  virtual ~SimLink() = default;

  // Fault model of every datagram: dropped with `loss`, sent twice with
  // `duplicate`, delayed by `delay` plus up to `jitter` ms (which reorders).
  void SetFaults(double loss, double duplicate, uint32_t delay, uint32_t jitter) {
    loss_ = loss;
    duplicate_ = duplicate;
    delay_ = delay;
    jitter_ = jitter;
  }

  using Receiver = std::function<void(Frame&)>;
  // Datagrams sent to `at` (address and port) go to `receive`.
  void Attach(const Endpoint& at, Receiver receive);
  // `task` runs whenever the clock reaches a multiple of `period_ms`, after
  // that millisecond's deliveries, in the order the tasks were added.
  void Every(uint32_t period_ms, std::function<void()> task);

  void Send(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> bytes);

  // Advances the clock one millisecond at a time, delivering due datagrams
  // and running the periodic tasks, until `done` holds (true) or `max_ms`
  // have passed (false).
  bool RunUntil(const std::function<bool()>& done, uint64_t max_ms);
  void RunFor(uint64_t ms) {
    RunUntil([] { return false; }, ms);
  }

  // Moves the clock `ms` forward at once, with nothing delivered or run in
  // between: as if every engine had been asleep. Datagrams in flight keep
  // the rest of their delay.
  void Jump(uint64_t ms);

  uint64_t now() const { return now_; }
  // What the fault model did so far.
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  // Every datagram handed to the link, before faults, when recordSent is on.
  std::vector<Frame> sent;
  bool recordSent = false;
  // Called for every datagram delivered (before its receiver).
  std::function<void(const Frame&)> onDeliver;

 private:
  struct Attached {
    Endpoint at;
    Receiver receive;
  };
  struct Periodic {
    uint32_t period;
    std::function<void()> task;
  };

  void Step();

  uint64_t now_ = 0;
  uint64_t order_ = 0;
  std::mt19937 rng_;
  double loss_ = 0, duplicate_ = 0;
  uint32_t delay_ = 1, jitter_ = 0;
  std::multimap<uint64_t, Frame> inFlight_;
  std::vector<Attached> attached_;
  std::vector<Periodic> periodic_;
};

}  // namespace sim
