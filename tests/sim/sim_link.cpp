#include "tests/sim/sim_link.h"

namespace sim {

void SimLink::Attach(const Endpoint& at, Receiver receive) { attached_.push_back({at, std::move(receive)}); }

void SimLink::Every(uint32_t period_ms, std::function<void()> task) {
  periodic_.push_back({period_ms, std::move(task)});
}

void SimLink::Send(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> bytes) {
  Frame f{0, 0, from, to, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  if (recordSent) {
    f.deliverAt = now_;
    sent.push_back(f);
  }
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const int copies = coin(rng_) < loss_ ? 0 : (coin(rng_) < duplicate_ ? 2 : 1);
  if (copies == 0) ++dropped;
  if (copies == 2) ++duplicated;
  for (int i = 0; i < copies; ++i) {
    const uint32_t jitter = jitter_ ? std::uniform_int_distribution<uint32_t>(0, jitter_)(rng_) : 0;
    f.deliverAt = now_ + delay_ + jitter;
    f.order = order_++;
    inFlight_.emplace(f.deliverAt, f);
  }
}

void SimLink::Step() {
  ++now_;
  while (!inFlight_.empty() && inFlight_.begin()->first <= now_) {
    Frame f = std::move(inFlight_.begin()->second);
    inFlight_.erase(inFlight_.begin());
    if (onDeliver) onDeliver(f);
    for (Attached& a : attached_)
      if (a.at.SameEndpoint(f.to)) {
        a.receive(f);
        break;
      }
  }
  for (Periodic& p : periodic_)
    if (now_ % p.period == 0) p.task();
}

void SimLink::Jump(uint64_t ms) {
  std::multimap<uint64_t, Frame> shifted;
  for (auto& [at, frame] : inFlight_) {
    frame.deliverAt = at + ms;
    shifted.emplace(frame.deliverAt, std::move(frame));
  }
  inFlight_ = std::move(shifted);
  now_ += ms;
}

bool SimLink::RunUntil(const std::function<bool()>& done, uint64_t max_ms) {
  const uint64_t end = now_ + max_ms;
  while (now_ < end) {
    if (done()) return true;
    Step();
  }
  return done();
}

}  // namespace sim
