// A first-in, first-out queue that keeps its storage: once it has held as
// many items as it ever holds at once, adding one allocates nothing. Taken
// items are moved out of a vector's front part, which is dropped (its
// items shifted down, never reallocated) once it is half the vector or the
// queue is empty. Not synchronised: its owner guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class ReusingQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }

  void push(T item) { items_.push_back(std::move(item)); }
  T& front() { return items_[head_]; }
  // Items the storage has room for.
  size_t places() const { return items_.capacity(); }
  // An empty queue gives back storage for more than `keep` items, so that
  // one burst does not hold its memory for good; true when it did.
  bool shrink_if_empty(size_t keep) {
    if (!empty() || items_.capacity() <= keep) return false;
    std::vector<T>().swap(items_);
    return true;
  }

  // Moves the oldest item out; the queue must not be empty.
  T take() {
    T item = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return item;
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};
