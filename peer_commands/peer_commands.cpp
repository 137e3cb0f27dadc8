#include "peer_commands/peer_commands.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "base/text_numbers.h"
#include "base/wire_constants.h"

namespace {

struct VerbEntry {
  const char* text;
  int code;
};

constexpr VerbEntry kVerbs[] = {
    {"HELO", kVerbHelo}, {"FIND", kVerbFind}, {"ASKS", kVerbAsks}, {"RPZT", kVerbRpzt}, {"STZT", kVerbStzt},
    {"GTJF", kVerbGtjf}, {"MSGS", kVerbMsgs}, {"PROM", kVerbProm}, {"TASK", kVerbTask}, {"AUTH", kVerbAuth},
    {"QUIT", kVerbQuit}, {"AWFD", kVerbAwfd}, {"NOOP", kVerbNoop}, {"SWAP", kVerbSwap}, {"HLOK", kVerbHlok},
    {"QFND", kVerbQfnd}, {"UROK", kVerbUrok}, {"RPJF", kVerbRpjf}, {"PADV", kVerbPadv}, {"DUMP", kVerbDump},
    {"PING", kVerbPing}, {"PONG", kVerbPong}, {"MSGB", kVerbMsgb}, {"MSGR", kVerbMsgr}, {"SFND", kVerbSfnd},
    {"ZLOG", kVerbZlog}, {"ZLOK", kVerbZlok}, {"ZFAL", kVerbZfal},
};

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads the fields of a body as sscanf does, one conversion after the other,
// and fails for good at the first field that does not parse.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : rest_(text) {}

  bool D(int32_t& out) {  // %d
    return Read([&] {
      const std::optional<int64_t> v = ScanSigned(rest_);
      if (v) out = static_cast<int32_t>(*v);
      return v.has_value();
    });
  }
  bool U(uint32_t& out) { return Unsigned32(out, 10); }  // %u
  bool X(uint32_t& out) { return Unsigned32(out, 16); }  // %X
  bool Q(uint64_t& out) {                               // %I64X
    return Read([&] {
      const std::optional<uint64_t> v = ScanUnsigned(rest_, 16);
      if (v) out = *v;
      return v.has_value();
    });
  }
  bool Q(int64_t& out) {
    uint64_t v = 0;
    if (!Q(v)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  bool q(int64_t& out) {  // %I64d
    return Read([&] {
      const std::optional<int64_t> v = ScanSigned(rest_);
      if (v) out = *v;
      return v.has_value();
    });
  }
  // A %Ns word: blanks skipped, then up to `max_chars` non-blank bytes; the
  // rest of a longer word is skipped with it.
  bool Word(std::string& out, size_t max_chars) {
    return Read([&] {
      size_t i = 0;
      while (i < rest_.size() && IsScanBlank(rest_[i])) ++i;
      size_t end = i;
      while (end < rest_.size() && !IsScanBlank(rest_[end]) && rest_[end] != '\0') ++end;
      if (end == i) return false;
      out.assign(rest_.substr(i, std::min(end - i, max_chars)));
      rest_.remove_prefix(end);
      return true;
    });
  }
  // A literal character after optional blanks, as a format's ':' matches.
  bool Literal(char c) {
    return Read([&] {
      if (rest_.empty() || rest_.front() != c) return false;
      rest_.remove_prefix(1);
      return true;
    });
  }
  int count() const { return count_; }

 private:
  template <typename Fn>
  bool Read(Fn fn) {
    if (failed_ || !fn()) {
      failed_ = true;
      return false;
    }
    ++count_;
    return true;
  }
  bool Unsigned32(uint32_t& out, int base) {
    return Read([&] {
      const std::optional<uint64_t> v = ScanUnsigned(rest_, base);
      if (v) out = static_cast<uint32_t>(*v);
      return v.has_value();
    });
  }

  std::string_view rest_;
  bool failed_ = false;
  int count_ = 0;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[kPeerLineMaxBytes + 64];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.pop_back();
  return out;
}

// The fields before the first '*' and the tail after it.
struct FieldsAndTail {
  std::string_view fields;
  std::optional<std::string_view> tail;
};
FieldsAndTail SplitTail(std::string_view body) {
  const size_t star = body.find('*');
  if (star == std::string_view::npos) return {body, std::nullopt};
  return {body.substr(0, star), body.substr(star + 1)};
}

// The text up to the first zero byte: the reader terminates a line there.
std::string_view UpToZero(std::string_view text) {
  const size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

unsigned long long Hex(uint64_t v) { return static_cast<unsigned long long>(v); }
long long Dec(int64_t v) { return static_cast<long long>(v); }

std::string EncodeHlokFields(const HlokLine& l) {
  const NodeAttributes& a = l.attributes;
  return Format("%d %lld %d %u %u %u %u %u %u %u %lld %lld", l.version, Dec(l.unused), l.node_count, a.reserved,
                a.serving_node, a.net_type, a.client, a.hobby[0], a.hobby[1], a.hobby[2], Dec(l.share_size),
                Dec(l.user_id));
}

bool ReadHlokFields(FieldReader& r, HlokLine& l) {
  NodeAttributes& a = l.attributes;
  return r.D(l.version) && r.q(l.unused) && r.D(l.node_count) && r.U(a.reserved) && r.U(a.serving_node) &&
         r.U(a.net_type) && r.U(a.client) && r.U(a.hobby[0]) && r.U(a.hobby[1]) && r.U(a.hobby[2]) &&
         r.q(l.share_size) && r.q(l.user_id);
}

std::string EncodeHeloFields(const HeloLine& l) {
  return Format("%d %lld %lld %u %u %u %u %u %u %u %u %d %d %d %lld %lld", l.version, Dec(l.unused2),
                Dec(l.unused3), l.reserved, l.hobby[0], l.hobby[1], l.hobby[2], l.unused8, l.client, l.serving_node,
                l.net_type, l.port_channels, l.active_nodes, l.zt_shares, Dec(l.share_size), Dec(l.user_id));
}

bool ReadHeloFields(FieldReader& r, HeloLine& l) {
  return r.D(l.version) && r.q(l.unused2) && r.q(l.unused3) && r.U(l.reserved) && r.U(l.hobby[0]) &&
         r.U(l.hobby[1]) && r.U(l.hobby[2]) && r.U(l.unused8) && r.U(l.client) && r.U(l.serving_node) &&
         r.U(l.net_type) && r.D(l.port_channels) && r.D(l.active_nodes) && r.D(l.zt_shares) && r.q(l.share_size) &&
         r.q(l.user_id);
}

std::string EncodeLoginTail(const LoginTail& t) {
  return "* " + t.user_name + " " + t.country + " " + t.language + " " + t.tag;
}

bool ReadLoginTail(std::string_view tail, LoginTail& t) {
  FieldReader r(tail);
  return r.Word(t.user_name, kLoginUserNameChars) && r.Word(t.country, kLoginCountryChars) &&
         r.Word(t.language, kLoginLanguageChars) && r.Word(t.tag, kLoginTagChars);
}

std::string HashFields(const std::array<uint64_t, 6>& hash) {
  return Format("%llX %llX %llX %llX %llX %llX", Hex(hash[0]), Hex(hash[1]), Hex(hash[2]), Hex(hash[3]),
                Hex(hash[4]), Hex(hash[5]));
}

bool ReadHash(FieldReader& r, std::array<uint64_t, 6>& hash) {
  for (uint64_t& word : hash)
    if (!r.Q(word)) return false;
  return true;
}

}  // namespace

// ---- verbs ----

int GetPeerVerbCode(std::string_view verb) {
  if (verb.size() != kPeerVerbBytes) return kVerbNone;
  const char first = AsciiUpper(verb[0]);
  for (const VerbEntry& entry : kVerbs) {
    if (entry.text[0] != first) continue;
    bool same = true;
    for (size_t i = 1; i < kPeerVerbBytes && same; ++i) same = AsciiUpper(verb[i]) == entry.text[i];
    if (same) return entry.code;
  }
  return kVerbNone;
}

int GetPeerVerbCode(const char* verb) { return verb == nullptr ? kVerbNone : GetPeerVerbCode(std::string_view(verb)); }

std::string_view PeerVerbText(int code) {
  for (const VerbEntry& entry : kVerbs)
    if (entry.code == code) return entry.text;
  return {};
}

PeerLineView ReadPeerLine(std::string_view line) {
  PeerLineView view;
  if (line.size() < kPeerLineMinBytes || line.size() > kPeerLineMaxBytes) return view;
  const std::string_view verb = line.substr(0, kPeerVerbBytes);
  if (verb.find('\0') != std::string_view::npos) return view;
  view.code = GetPeerVerbCode(verb);
  if (view.code == kVerbNone) return view;
  view.verb = verb;
  if (line.size() > kPeerBodyOffset) view.body = UpToZero(line.substr(kPeerBodyOffset));
  return view;
}

size_t FindNoCase(std::string_view data, std::string_view key) {
  if (data.empty() || data.size() < key.size()) return std::string_view::npos;
  if (key.empty()) return 0;
  for (size_t start = 0; start + key.size() <= data.size(); ++start) {
    size_t i = 0;
    for (; i < key.size(); ++i) {
      char c = data[start + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != key[i]) break;
    }
    if (i == key.size()) return start;
  }
  return std::string_view::npos;
}

uint64_t MixRecord64(const std::array<uint64_t, 4>& record) {
  uint64_t value = wire::kPeerRecordMixStart64;
  for (size_t i = 0; i < record.size(); ++i) {
    uint64_t word = Rotl64(record[i], wire::kPeerRecordMixWordRotation8[i]);
    if (i % 2 == 1) word = ~word;
    value = Rotl64(value ^ word, wire::kPeerRecordMixValueRotation8) * wire::kPeerRecordMixMultiplier64;
  }
  return ~value;
}

uint64_t FoldRecord64(const std::array<uint64_t, 4>& record) {
  return record[0] ^ record[1] ^ record[2] ^ record[3];
}

// ---- login lines ----

std::string EncodeHlok(const HlokLine& line) { return "HLOK " + EncodeHlokFields(line); }

std::optional<HlokLine> DecodeHlok(std::string_view body) {
  HlokLine line;
  FieldReader r(body);
  if (!ReadHlokFields(r, line)) return std::nullopt;
  return line;
}

std::string EncodeZlog(const ZlogLine& l) {
  return "ZLOG " + EncodeHlokFields(l.open) +
         Format(" %llX %llX %llX %llX %d %lld %lld %lld %llX", Hex(l.session_words[0]), Hex(l.session_words[1]),
                Hex(l.session_words[2]), Hex(l.network_key), l.value32, Dec(l.value64[0]), Dec(l.value64[1]),
                Dec(l.value64[2]), Hex(l.record_a_mix));
}

std::optional<ZlogLine> DecodeZlog(std::string_view body) {
  ZlogLine l;
  FieldReader r(body);
  if (!ReadHlokFields(r, l.open)) return std::nullopt;
  if (!(r.Q(l.session_words[0]) && r.Q(l.session_words[1]) && r.Q(l.session_words[2]) && r.Q(l.network_key) &&
        r.D(l.value32) && r.q(l.value64[0]) && r.q(l.value64[1]) && r.q(l.value64[2]) && r.Q(l.record_a_mix)))
    return std::nullopt;
  return l;
}

std::string EncodeHelo(const HeloLine& line) { return "HELO " + EncodeHeloFields(line) + EncodeLoginTail(line.tail); }

std::optional<HeloLine> DecodeHelo(std::string_view body) {
  const FieldsAndTail parts = SplitTail(body);
  if (!parts.tail) return std::nullopt;
  HeloLine line;
  FieldReader r(parts.fields);
  if (!ReadHeloFields(r, line) || !ReadLoginTail(*parts.tail, line.tail)) return std::nullopt;
  return line;
}

std::string EncodeZlok(const ZlokLine& l) {
  return "ZLOK " + EncodeHeloFields(l.open) +
         Format(" %llX %llX %d %lld %lld %lld", Hex(l.record_a_fold), Hex(l.record_b_fold), l.value32,
                Dec(l.value64[0]), Dec(l.value64[1]), Dec(l.value64[2])) +
         EncodeLoginTail(l.open.tail);
}

std::optional<ZlokLine> DecodeZlok(std::string_view body) {
  const FieldsAndTail parts = SplitTail(body);
  if (!parts.tail) return std::nullopt;
  ZlokLine l;
  FieldReader r(parts.fields);
  if (!ReadHeloFields(r, l.open)) return std::nullopt;
  if (!(r.Q(l.record_a_fold) && r.Q(l.record_b_fold) && r.D(l.value32) && r.q(l.value64[0]) &&
        r.q(l.value64[1]) && r.q(l.value64[2])))
    return std::nullopt;
  if (!ReadLoginTail(*parts.tail, l.open.tail)) return std::nullopt;
  return l;
}

// ---- peer exchange ----

std::array<uint8_t, 16> SwapIpv4Address(uint32_t host_order) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
  return bytes;
}

uint32_t SwapIpv4HostOrder(const std::array<uint8_t, 16>& address) {
  return (static_cast<uint32_t>(address[0]) << 24) | (static_cast<uint32_t>(address[1]) << 16) |
         (static_cast<uint32_t>(address[2]) << 8) | address[3];
}

std::string EncodeSwap(const SwapLine& l) {
  std::string out = Format("SWAP %d %d %d %d %u %d %u %d|", l.zero, l.family, l.mode, l.node_count,
                           l.port_channels, l.zero6, l.filter, static_cast<int>(l.entries.size()));
  for (const SwapEntry& e : l.entries) {
    if (l.family == kSwapFamilyIpv6)
      out += Format("%llX:%llX:%X|", Hex(LoadLe64(e.address.data())), Hex(LoadLe64(e.address.data() + 8)), e.port);
    else
      out += Format("%X:%X|", LoadLe32(e.address.data()), e.port);
  }
  return out;
}

std::optional<SwapLine> DecodeSwap(std::string_view body) {
  const size_t bar = body.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  SwapLine l;
  FieldReader header(body.substr(0, bar));
  if (!(header.D(l.zero) && header.D(l.family) && header.D(l.mode) && header.D(l.node_count) &&
        header.U(l.port_channels) && header.D(l.zero6) && header.U(l.filter) && header.D(l.entry_count)))
    return std::nullopt;
  std::string_view rest = body.substr(bar + 1);
  const bool ipv6 = l.family == kSwapFamilyIpv6;
  const int32_t limit = ipv6 ? kSwapMaxIpv6Entries : kSwapMaxIpv4Entries;
  if (l.entry_count < 0 || l.entry_count > limit) return l;
  std::vector<SwapEntry> entries;
  for (int32_t i = 0; i < l.entry_count; ++i) {
    const size_t end = rest.find('|');
    if (end == std::string_view::npos) return l;
    FieldReader r(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    SwapEntry e;
    uint32_t port = 0;
    if (ipv6) {
      uint64_t low = 0, high = 0;
      if (!(r.Q(low) && r.Literal(':') && r.Q(high) && r.Literal(':') && r.X(port))) return l;
      StoreLe64(e.address.data(), low);
      StoreLe64(e.address.data() + 8, high);
    } else {
      uint32_t value = 0;
      if (!(r.X(value) && r.Literal(':') && r.X(port))) return l;
      StoreLe32(e.address.data(), value);
    }
    e.port = static_cast<uint16_t>(port);
    entries.push_back(e);
  }
  l.entries = std::move(entries);
  l.entries_ok = true;
  return l;
}

// ---- searches and answers ----

std::string_view FindLine::Keyword() const {
  if (!tail.empty() && tail.front() == '*') return {};
  return tail;
}

std::string EncodeFind(const FindLine& l) {
  const std::string tail = l.tail.empty() ? std::string("*") : l.tail;
  return Format("FIND %u %llX %d %d ", l.request_id, Hex(l.key), l.mode, l.type) + HashFields(l.hash) +
         Format(" %d %llX %llX *", l.unused, Hex(static_cast<uint64_t>(l.min_size)),
                Hex(static_cast<uint64_t>(l.max_size))) +
         tail;
}

std::optional<FindLine> DecodeFind(std::string_view body) {
  const FieldsAndTail parts = SplitTail(body);
  if (!parts.tail) return std::nullopt;
  FindLine l;
  FieldReader r(parts.fields);
  if (!(r.U(l.request_id) && r.Q(l.key) && r.D(l.mode) && r.D(l.type) && ReadHash(r, l.hash) && r.D(l.unused) &&
        r.Q(l.min_size) && r.Q(l.max_size)))
    return std::nullopt;
  l.tail.assign(*parts.tail);
  return l;
}

std::string EncodeSfnd(const SfndLine& l) {
  return Format("SFND %llX ", Hex(static_cast<uint64_t>(l.size))) + l.key;
}

std::optional<SfndLine> DecodeSfnd(std::string_view body) {
  SfndLine l;
  FieldReader r(body);
  if (!(r.Q(l.size) && r.Word(l.key, kSfndKeyMaxChars))) return std::nullopt;
  return l;
}

std::string EncodeQuery(int verb, const QueryLine& l) {
  return std::string(PeerVerbText(verb)) + Format(" %u %llX %d", l.request_id, Hex(l.key), l.third);
}

std::optional<QueryLine> DecodeQuery(std::string_view body) {
  QueryLine l;
  FieldReader r(body);
  if (!(r.U(l.request_id) && r.Q(l.key))) return std::nullopt;
  r.D(l.third);
  return l;
}

std::string EncodeDump(const DumpLine& l) { return Format("DUMP %d %d", l.net_type, l.second); }

std::optional<DumpLine> DecodeDump(std::string_view body) {
  DumpLine l;
  FieldReader r(body);
  if (!r.D(l.net_type)) return std::nullopt;
  r.D(l.second);
  return l;
}

std::string EncodeAwfd(const AwfdLine& l) {
  return Format("AWFD %u %llX %d %llX %d*", l.request_id, Hex(l.key), l.type, Hex(static_cast<uint64_t>(l.size)),
                l.flag) +
         l.link;
}

std::optional<AwfdLine> DecodeAwfd(std::string_view body) {
  const FieldsAndTail parts = SplitTail(body);
  if (!parts.tail || parts.tail->size() < kAwfdMinLinkChars) return std::nullopt;
  AwfdLine l;
  FieldReader r(parts.fields);
  if (!(r.U(l.request_id) && r.Q(l.key) && r.D(l.type) && r.Q(l.size) && r.D(l.flag)) || l.size < 0)
    return std::nullopt;
  l.link.assign(*parts.tail);
  return l;
}

// ---- transfers ----

std::string EncodeQfnd(const QfndLine& l) {
  return Format("QFND %d %X %X %llX %llX %llX %llX %X", l.zero, l.slot, l.request_id, Hex(l.serial),
                Hex(static_cast<uint64_t>(l.size)), Hex(l.fold_a), Hex(l.fold_b), l.name_hash);
}

std::optional<QfndLine> DecodeQfnd(std::string_view body) {
  QfndLine l;
  FieldReader r(body);
  if (!(r.D(l.zero) && r.X(l.slot) && r.X(l.request_id) && r.Q(l.serial) && r.Q(l.size) && r.Q(l.fold_a) &&
        r.Q(l.fold_b) && r.X(l.name_hash)))
    return std::nullopt;
  return l;
}

std::string EncodeUrok(const UrokLine& l) {
  return Format("UROK %d %d %X %llX %d %llX %llX", l.from_server, l.slot, l.request_id, Hex(l.serial),
                l.busy_uploads, Hex(l.identity[0]), Hex(l.identity[1]));
}

std::optional<UrokLine> DecodeUrok(std::string_view body) {
  UrokLine l;
  FieldReader r(body);
  if (!(r.D(l.from_server) && r.D(l.slot) && r.X(l.request_id) && r.Q(l.serial) && r.D(l.busy_uploads) &&
        r.Q(l.identity[0])))
    return std::nullopt;
  r.Q(l.identity[1]);
  l.fields = r.count();
  return l;
}

std::string EncodeServeRequest(int verb, const ServeRequestLine& l) {
  return std::string(PeerVerbText(verb)) +
         Format(" %d %X %llX %llX ", l.slot, l.request_id, Hex(l.serial), Hex(static_cast<uint64_t>(l.size))) +
         HashFields(l.hash) + Format(" %X %u *", l.port, l.version) + l.name;
}

std::optional<ServeRequestLine> DecodeServeRequest(std::string_view body) {
  const FieldsAndTail parts = SplitTail(body);
  if (!parts.tail || parts.tail->empty()) return std::nullopt;
  ServeRequestLine l;
  FieldReader r(parts.fields);
  if (!(r.D(l.slot) && r.X(l.request_id) && r.Q(l.serial) && r.Q(l.size) && ReadHash(r, l.hash) && r.X(l.port) &&
        r.X(l.version)))
    return std::nullopt;
  l.name.assign(*parts.tail);
  return l;
}

std::string EncodeRpzt(const RpztLine& l) {
  if (!l.offer)
    return Format("RPZT %d %X %llX %llX", l.slot, l.request_id, Hex(l.serial), Hex(static_cast<uint64_t>(-1)));
  return Format("RPZT %d %X %llX %llX ", l.slot, l.request_id, Hex(l.serial), Hex(static_cast<uint64_t>(l.size))) +
         HashFields(l.hash) + Format(" %X %X *", l.port, l.zero) + l.name;
}

std::optional<RpztLine> DecodeRpzt(std::string_view body) {
  const FieldsAndTail parts = SplitTail(body);
  RpztLine l;
  FieldReader r(parts.fields);
  (void)(r.D(l.slot) && r.X(l.request_id) && r.Q(l.serial) && r.Q(l.size) && ReadHash(r, l.hash) && r.X(l.port) &&
         r.X(l.zero));
  if (r.count() == 4) {
    l.offer = false;
    return l;
  }
  if (r.count() != 12) return std::nullopt;
  l.offer = true;
  if (parts.tail) l.name.assign(*parts.tail);
  return l;
}

std::string EncodeGtjf(const GtjfLine& l) {
  return Format("GTJF %d %X %llX %llX %llX %llX %d %lld %X %X *", l.slot, l.request_id, Hex(l.serial),
                Hex(static_cast<uint64_t>(l.size)), Hex(l.hash1), Hex(l.hash2), l.value, Dec(l.offset), l.value9,
                l.value10) +
         l.name;
}

std::optional<GtjfLine> DecodeGtjf(std::string_view body) {
  const FieldsAndTail parts = SplitTail(body);
  if (!parts.tail || parts.tail->empty()) return std::nullopt;
  GtjfLine l;
  FieldReader r(parts.fields);
  if (!(r.D(l.slot) && r.X(l.request_id) && r.Q(l.serial) && r.Q(l.size) && r.Q(l.hash1) && r.Q(l.hash2) &&
        r.D(l.value) && r.q(l.offset) && r.X(l.value9) && r.X(l.value10)))
    return std::nullopt;
  l.name.assign(*parts.tail);
  return l;
}

std::string EncodeRpjf(const RpjfLine& l) {
  if (!l.offer) return Format("RPJF %d %X %llX 0", l.slot, l.request_id, Hex(l.serial));
  return Format("RPJF %d %X %llX 1 %X %X %llX %llX", l.slot, l.request_id, Hex(l.serial), l.packet_size, l.value9,
                Hex(l.size), Hex(l.transfer_word));
}

std::optional<RpjfLine> DecodeRpjf(std::string_view body) {
  RpjfLine l;
  FieldReader r(body);
  int32_t kind = 0;
  if (!(r.D(l.slot) && r.X(l.request_id) && r.Q(l.serial) && r.D(kind))) return std::nullopt;
  if (kind == 0) return l;
  if (!(r.X(l.packet_size) && r.X(l.value9) && r.Q(l.size) && r.Q(l.transfer_word))) return std::nullopt;
  l.offer = true;
  return l;
}

std::optional<JfileSendParams> JfileSendFor(const GtjfLine& g, uint32_t transfer_word, int32_t packet_size) {
  if (g.value < 1 || g.value > 255) return std::nullopt;
  JfileSendParams p;
  p.remote_sub_channel = static_cast<uint8_t>(g.value);
  p.sequence_seed = static_cast<int32_t>(g.request_id ^ static_cast<uint32_t>(g.serial));
  p.start = g.offset;
  p.end = g.size;
  p.block_size = packet_size;
  p.transfer_id = static_cast<int32_t>(transfer_word);
  p.first_key = g.serial;
  p.second_key = transfer_word;
  return p;
}

// ---- texts, ping ----

std::string EncodeTextLine(int verb, std::string_view text) {
  std::string out(PeerVerbText(verb));
  out += ' ';
  out += text;
  return out;
}

std::optional<std::string_view> DecodeTextLine(std::string_view body) {
  if (body.empty()) return std::nullopt;
  return body;
}

std::string EncodePing(int verb, const PingLine& l) { return std::string(PeerVerbText(verb)) + Format(" %X", l.value); }

std::optional<PingLine> DecodePing(std::string_view body) {
  PingLine l;
  FieldReader r(body);
  if (!r.X(l.value)) return std::nullopt;
  return l;
}
