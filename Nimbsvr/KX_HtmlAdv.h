// The advertisement list: web addresses with weights, read from
// "htmladv.txt", two of which go out with every transfer answer to an
// overlay peer. The choice favours the entry with the most remaining weight
// and rotates the second address through the list; once every weight is
// spent the list refills.
//
// Every operation, the choice included, runs under the list's lock: a load
// clears and refills the slots, and no reader may see that half done.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/KX_Lock.h"

// One "htmladv.txt" line: "weight: address" (the blank is optional).
struct AdvertLine {
  static constexpr size_t kMinLineBytes = 10;
  static constexpr size_t kMinAddressBytes = 8;
  static constexpr size_t kMaxAddressBytes = 135;
  static constexpr int32_t kMaxWeight = 10000;

  int32_t weight = 0;  // 1..kMaxWeight; larger weights are cut
  std::string address;

  // A line without its line end; nullopt for comments and bad lines.
  static std::optional<AdvertLine> Decode(std::string_view line);
  std::string Encode() const;
};

// An address of 8 to 135 characters beginning "http:" in either case.
bool IsAdvertAddress(std::string_view address);

class KX_HtmlAdv {
 public:
  static constexpr int32_t kSlots = 1024;

  struct Item {
    int32_t weight = 0;
    int64_t hits = 0;
    std::string address;
  };

  KX_HtmlAdv();
  virtual ~KX_HtmlAdv() = default;
  KX_HtmlAdv(const KX_HtmlAdv&) = delete;
  KX_HtmlAdv& operator=(const KX_HtmlAdv&) = delete;

  // Empties the list and fills it from the file; the entries taken, or -1
  // when the file cannot be opened (the list is then empty).
  int32_t LoadFile(const char* path);
  // The number of addresses chosen (0, 1 or 2); an empty address comes out
  // as "?".
  int32_t PickAd(std::string* first, std::string* second);
  bool GetItem(int32_t n, Item* out) const;
  // For a slot in use: a non-zero flag takes it out of use; a weight of 1 to
  // 10000 becomes its weight and remaining weight.
  void SetItemState(int32_t flag, int32_t weight, int32_t n);
  bool AddItem(std::string_view address, int32_t weight);
  int32_t Count() const;
  void Clear();
  int64_t Choices() const;

 private:
  struct Slot {
    bool in_use = false;
    std::string address;
    int32_t weight = 0;
    int32_t remaining = 0;
    int64_t hits = 0;
  };

  void ClearLocked();
  // The slot the choice hands out; its hits go up and its remaining weight down.
  std::string TakeSlot(int32_t index, bool spend);
  // The next slot in use from `start` on, wrapping once, other than `skip`.
  int32_t NextInUse(int32_t start, int32_t skip) const;

  // Guards slots_, cursor_ and choices_; taken by every caller: the overlay
  // message thread (choices), the command thread (listing, changes, reload)
  // and the start sequence (first load).
  mutable KX_Lock lock_;
  std::unique_ptr<std::array<Slot, kSlots>> slots_;
  int32_t cursor_ = 0;
  int64_t choices_ = 0;
};
