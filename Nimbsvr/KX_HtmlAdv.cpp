#include "Nimbsvr/KX_HtmlAdv.h"

#include <cstdio>
#include <strings.h>

#include "base/file_helpers.h"
#include "base/text_numbers.h"

namespace {

// fgets of this many bytes: lines of up to 1179 bytes.
constexpr int kLineBuffer = 1180;
constexpr char kEmptyAddress[] = "?";

struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

bool IsAdvertAddress(std::string_view address) {
  return address.size() >= AdvertLine::kMinAddressBytes && address.size() <= AdvertLine::kMaxAddressBytes &&
         strncasecmp(address.data(), "http:", 5) == 0;
}

std::optional<AdvertLine> AdvertLine::Decode(std::string_view line) {
  if (line.size() < kMinLineBytes || line[0] == ';') return std::nullopt;
  std::string_view rest = line;
  const std::optional<int64_t> weight = ScanSigned(rest);
  if (!weight || *weight <= 0 || rest.empty() || rest[0] != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  if (!IsAdvertAddress(rest)) return std::nullopt;
  AdvertLine out;
  out.weight = static_cast<int32_t>(*weight > kMaxWeight ? kMaxWeight : *weight);
  out.address = std::string(rest);
  return out;
}

std::string AdvertLine::Encode() const { return std::to_string(weight) + ": " + address; }

KX_HtmlAdv::KX_HtmlAdv() : slots_(std::make_unique<std::array<Slot, kSlots>>()) {}

void KX_HtmlAdv::ClearLocked() {
  for (Slot& slot : *slots_) slot = Slot{};
  cursor_ = 0;
}

int32_t KX_HtmlAdv::LoadFile(const char* path) {
  KX_LockGuard hold(lock_);
  ClearLocked();
  std::unique_ptr<FILE, CloseFile> file(OpenFileUtf8(path, "rb"));
  if (!file) return -1;
  int32_t taken = 0;
  char buffer[kLineBuffer];
  while (taken < kSlots && std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string_view line(buffer);
    line = line.substr(0, line.find_first_of("\r\n"));
    const std::optional<AdvertLine> decoded = AdvertLine::Decode(line);
    if (!decoded) continue;
    Slot& slot = (*slots_)[taken++];
    slot.in_use = true;
    slot.address = decoded->address;
    slot.weight = slot.remaining = decoded->weight;
  }
  return taken;
}

std::string KX_HtmlAdv::TakeSlot(int32_t index, bool spend) {
  Slot& slot = (*slots_)[index];
  ++slot.hits;
  if (spend) --slot.remaining;
  return slot.address.empty() ? kEmptyAddress : slot.address;
}

int32_t KX_HtmlAdv::NextInUse(int32_t start, int32_t skip) const {
  for (int32_t step = 0; step < kSlots; ++step) {
    const int32_t i = (start + step) % kSlots;
    if ((*slots_)[i].in_use && i != skip) return i;
  }
  return -1;
}

int32_t KX_HtmlAdv::PickAd(std::string* first, std::string* second) {
  KX_LockGuard hold(lock_);
  ++choices_;
  int32_t in_use = 0;
  int32_t heaviest = -1;
  for (int32_t i = 0; i < kSlots; ++i) {
    const Slot& slot = (*slots_)[i];
    if (!slot.in_use) continue;
    ++in_use;
    if (slot.remaining > 0 && (heaviest < 0 || slot.remaining > (*slots_)[heaviest].remaining)) heaviest = i;
  }
  if (in_use == 0) return 0;
  if (in_use <= 2) {
    const int32_t a = NextInUse(0, -1);
    *first = TakeSlot(a, false);
    if (in_use == 1) return 1;
    *second = TakeSlot(NextInUse(a + 1, a), false);
    return 2;
  }
  if (cursor_ >= kSlots) cursor_ = 0;
  if (heaviest >= 0) {
    *first = TakeSlot(heaviest, true);
    const int32_t next = NextInUse(cursor_, heaviest);
    if (next < 0) {
      cursor_ = 0;
      return 1;
    }
    *second = TakeSlot(next, false);
    cursor_ = next + 1;
    return 2;
  }
  for (Slot& slot : *slots_) {
    if (slot.in_use) slot.remaining = slot.weight;
  }
  const int32_t a = NextInUse(cursor_, -1);
  *first = TakeSlot(a, true);
  const int32_t b = NextInUse(a + 1, a);
  *second = TakeSlot(b, true);
  cursor_ = b + 1;
  return 2;
}

bool KX_HtmlAdv::GetItem(int32_t n, Item* out) const {
  if (n < 0 || n >= kSlots) return false;
  KX_LockGuard hold(lock_);
  const Slot& slot = (*slots_)[n];
  if (!slot.in_use) return false;
  out->weight = slot.weight;
  out->hits = slot.hits;
  out->address = slot.address.empty() ? kEmptyAddress : slot.address;
  return true;
}

void KX_HtmlAdv::SetItemState(int32_t flag, int32_t weight, int32_t n) {
  if (n < 0 || n >= kSlots) return;
  KX_LockGuard hold(lock_);
  Slot& slot = (*slots_)[n];
  if (!slot.in_use) return;
  if (flag != 0) slot.in_use = false;
  if (weight >= 1 && weight <= AdvertLine::kMaxWeight) slot.weight = slot.remaining = weight;
}

bool KX_HtmlAdv::AddItem(std::string_view address, int32_t weight) {
  if (!IsAdvertAddress(address) || weight < 1) return false;
  KX_LockGuard hold(lock_);
  for (Slot& slot : *slots_) {
    if (slot.in_use) continue;
    slot = Slot{true, std::string(address), weight, weight, 0};
    return true;
  }
  return false;
}

int32_t KX_HtmlAdv::Count() const {
  KX_LockGuard hold(lock_);
  int32_t count = 0;
  for (const Slot& slot : *slots_) count += slot.in_use ? 1 : 0;
  return count;
}

void KX_HtmlAdv::Clear() {
  KX_LockGuard hold(lock_);
  ClearLocked();
}

int64_t KX_HtmlAdv::Choices() const {
  KX_LockGuard hold(lock_);
  return choices_;
}
