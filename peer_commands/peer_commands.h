// The peer command protocol: the short text lines that nodes exchange over
// the sessions of the overlay core, one line per data, message or reliable
// packet, without terminating zero or line end.
//
// A line is a four-letter verb (any case), one separator byte whose value is
// not read, then the verb's fields separated by blanks; verbs with a text
// tail end their fields at the first '*' and carry the tail after it.
// Numbers are read as the C scanf family reads them, field by field up to
// the first one that does not parse; a verb names how many it requires and
// ignores the rest. Hexadecimal fields are written in capitals without a
// prefix, negative 64-bit values as their two's complement.
//
// This is the one codec of the protocol: a record per line kind with its
// encoder and decoder. Decoders take the body (the line from byte 5 on) and
// check what the protocol requires of the line itself (field counts, tails,
// bounds of the fields); what a handler checks against its own state stays
// with the handler. Serving nodes speak the same lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Numeric codes of the verbs; 0 is no verb, 21 is reserved.
enum PeerVerb : int {
  kVerbNone = 0,
  kVerbHelo = 1,
  kVerbFind = 2,
  kVerbAsks = 3,
  kVerbRpzt = 4,
  kVerbStzt = 5,
  kVerbGtjf = 6,
  kVerbMsgs = 7,
  kVerbProm = 8,
  kVerbTask = 9,
  kVerbAuth = 10,
  kVerbQuit = 11,
  kVerbAwfd = 12,
  kVerbNoop = 13,
  kVerbSwap = 14,
  kVerbHlok = 15,
  kVerbQfnd = 16,
  kVerbUrok = 17,
  kVerbRpjf = 18,
  kVerbPadv = 19,
  kVerbDump = 20,
  kVerbPing = 22,
  kVerbPong = 23,
  kVerbMsgb = 24,
  kVerbMsgr = 25,
  kVerbSfnd = 26,
  kVerbZlog = 27,
  kVerbZlok = 28,
  kVerbZfal = 29,
};

// Sizes of received lines, and of the lines this node builds: plain lines
// go out as one data packet; the four login lines are built in a larger
// buffer and sent as the session's acknowledged packet.
inline constexpr size_t kPeerLineMinBytes = 4;
inline constexpr size_t kPeerLineMaxBytes = 1600;
inline constexpr size_t kPeerLineMaxBuilt = 1399;
inline constexpr size_t kPeerLoginLineMax = 1400;
inline constexpr size_t kPeerVerbBytes = 4;
inline constexpr size_t kPeerBodyOffset = 5;

// The protocol version this node announces, and the lowest it accepts.
inline constexpr int32_t kPeerProtocolVersion = 150;
inline constexpr int32_t kPeerMinProtocolVersion = 100;

// The verb's code, comparing the whole text without regard to case; 0 for
// an unknown verb or no text.
int GetPeerVerbCode(std::string_view verb);
int GetPeerVerbCode(const char* verb);
// The verb's four capitals, empty for a code without a verb.
std::string_view PeerVerbText(int code);

// A received line cut into its verb and body. `code` is 0 for a line that
// is shorter than 4 bytes, longer than 1600, has a zero byte in its verb or
// an unknown verb.
struct PeerLineView {
  int code = kVerbNone;
  std::string_view verb;
  std::string_view body;  // from byte 5 on; empty for a line of 4 or 5 bytes
};
PeerLineView ReadPeerLine(std::string_view line);

// The position of the first occurrence of `key` in `data`, capital ASCII
// letters of `data` compared as small ones (callers fold the key first);
// npos when the data is empty or shorter than the key, 0 for an empty key.
size_t FindNoCase(std::string_view data, std::string_view key);

// A record of four 64-bit words folded to one by a fixed mix; every node of
// the system computes the same value.
uint64_t MixRecord64(const std::array<uint64_t, 4>& record);
// The exclusive-or of the four words.
uint64_t FoldRecord64(const std::array<uint64_t, 4>& record);

// ---- login lines ----

// The seven attributes a node announces about itself in its login lines.
struct NodeAttributes {
  uint32_t reserved = 0;
  uint32_t serving_node = 0;  // 1 on serving nodes
  uint32_t net_type = 0;
  uint32_t client = 1;  // 0 on serving nodes
  std::array<uint32_t, 3> hobby{};
};

// The texts of the HELO and ZLOK tails: one word each, of at most these
// lengths; the reader cuts a longer word.
inline constexpr size_t kLoginUserNameChars = 32;
inline constexpr size_t kLoginCountryChars = 12;
inline constexpr size_t kLoginLanguageChars = 3;
inline constexpr size_t kLoginTagChars = 17;
struct LoginTail {
  std::string user_name;
  std::string country;
  std::string language;
  std::string tag;
};

// HLOK: the opening node's login line in open mode; 12 fields.
struct HlokLine {
  int32_t version = kPeerProtocolVersion;
  int64_t unused = 0;
  int32_t node_count = 0;
  NodeAttributes attributes;
  int64_t share_size = 0;
  int64_t user_id = -1;
};
std::string EncodeHlok(const HlokLine& line);
std::optional<HlokLine> DecodeHlok(std::string_view body);

// The values of a private-mode login, held by the authentication client.
struct PrivateLoginValues {
  std::array<uint64_t, 3> session_words{};
  uint64_t network_key = 0;
  int32_t value32 = 0;
  std::array<int64_t, 3> value64{};
  std::array<uint64_t, 4> record_a{};
  std::array<uint64_t, 4> record_b{};
  // The login's user value (a private nimb request carries it); all bits
  // set when there is none.
  int64_t user_value = -1;
};

// ZLOG: the opening node's login line in private mode; HLOK's 12 fields and
// 9 more, 21 in all.
struct ZlogLine {
  HlokLine open;
  std::array<uint64_t, 3> session_words{};
  uint64_t network_key = 0;
  int32_t value32 = 0;
  std::array<int64_t, 3> value64{};
  uint64_t record_a_mix = 0;
};
std::string EncodeZlog(const ZlogLine& line);
std::optional<ZlogLine> DecodeZlog(std::string_view body);

// HELO: the accepting node's answer to HLOK; 16 fields and the tail.
struct HeloLine {
  int32_t version = kPeerProtocolVersion;
  int64_t unused2 = 0;
  int64_t unused3 = 0;
  uint32_t reserved = 0;
  std::array<uint32_t, 3> hobby{};
  uint32_t unused8 = 0;
  uint32_t client = 1;
  uint32_t serving_node = 0;
  uint32_t net_type = 0;
  int32_t port_channels = 0;
  int32_t active_nodes = 0;
  int32_t zt_shares = 0;
  int64_t share_size = 0;
  int64_t user_id = -1;
  LoginTail tail;
};
std::string EncodeHelo(const HeloLine& line);
std::optional<HeloLine> DecodeHelo(std::string_view body);

// ZLOK: the accepting node's answer to ZLOG; HELO's 16 fields, 6 more and
// the tail.
struct ZlokLine {
  HeloLine open;
  uint64_t record_a_fold = 0;
  uint64_t record_b_fold = 0;
  int32_t value32 = 0;
  std::array<int64_t, 3> value64{};
};
std::string EncodeZlok(const ZlokLine& line);
std::optional<ZlokLine> DecodeZlok(std::string_view body);

// QUIT: the refusal of a peer whose interests do not match; no field is read.
inline constexpr char kQuitBadHobby[] = "QUIT 1001 Bad hobby found";
// ZFAL: the refusal of a private login; no field is read.
inline constexpr char kZfalLine[] = "ZFAL";

// ---- peer exchange ----

inline constexpr int32_t kSwapFamilyIpv4 = 4;
inline constexpr int32_t kSwapFamilyIpv6 = 6;
inline constexpr int32_t kSwapModeAnswer = 0;
inline constexpr int32_t kSwapModeLogin = 1;
inline constexpr int32_t kSwapModePeriodic = 2;
inline constexpr int32_t kSwapMaxIpv4Entries = 100;
inline constexpr int32_t kSwapMaxIpv6Entries = 32;

// One announced node: the address in network byte order (the first four
// bytes for IPv4) and its port as written, where 0 stands for the core's
// default port.
struct SwapEntry {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
};
// An IPv4 entry's address from a host-order address, and back.
std::array<uint8_t, 16> SwapIpv4Address(uint32_t host_order);
uint32_t SwapIpv4HostOrder(const std::array<uint8_t, 16>& address);

// SWAP: a header of 8 fields closed by '|', then entries each closed by '|'.
struct SwapLine {
  int32_t zero = 0;
  int32_t family = kSwapFamilyIpv4;
  int32_t mode = kSwapModeAnswer;
  int32_t node_count = 0;
  uint32_t port_channels = 0;
  int32_t zero6 = 0;
  uint32_t filter = 255;
  int32_t entry_count = 0;  // as announced; the encoder writes entries.size()
  std::vector<SwapEntry> entries;
  // Decoding: every announced entry was present and parsed.
  bool entries_ok = false;
};
std::string EncodeSwap(const SwapLine& line);
// Nullopt when the header does not parse; a header with damaged entries
// decodes with entries_ok false and no entries.
std::optional<SwapLine> DecodeSwap(std::string_view body);

// ---- searches and their answers ----

inline constexpr int32_t kFindModeExact = 1;
inline constexpr int32_t kFindTypeZt = 0;
inline constexpr int32_t kFindTypeJfile = 1;
inline constexpr int32_t kFindTypeAll = -1;
inline constexpr size_t kFindKeywordMaxBytes = 499;

// FIND: 13 fields and the tail; a tail that begins with '*' carries no
// keyword.
struct FindLine {
  uint32_t request_id = 0;
  uint64_t key = 0;
  int32_t mode = 0;
  int32_t type = kFindTypeAll;
  std::array<uint64_t, 6> hash{};
  int32_t unused = 0;
  int64_t min_size = 0;
  int64_t max_size = 0;
  std::string tail;  // "*" asks for every resource
  std::string_view Keyword() const;
};
std::string EncodeFind(const FindLine& line);
std::optional<FindLine> DecodeFind(std::string_view body);

// SFND: the key search; the size (0 or less: any) and one key word of at
// most 256 characters ('*' first matches every name).
inline constexpr size_t kSfndKeyMaxChars = 256;
struct SfndLine {
  int64_t size = 0;
  std::string key;
};
std::string EncodeSfnd(const SfndLine& line);
std::optional<SfndLine> DecodeSfnd(std::string_view body);

// PROM and TASK: a request id and a key, both echoed in the answers; the
// third field is written, not read.
struct QueryLine {
  uint32_t request_id = 0;
  uint64_t key = 0;
  int32_t third = 0;
};
std::string EncodeQuery(int verb, const QueryLine& line);
std::optional<QueryLine> DecodeQuery(std::string_view body);

// DUMP: the asking node's network type; the second field is not read.
struct DumpLine {
  int32_t net_type = 0;
  int32_t second = 0;
};
std::string EncodeDump(const DumpLine& line);
std::optional<DumpLine> DecodeDump(std::string_view body);

// AWFD: one resource of an answer. The reader requires 5 fields, a size of
// 0 or more and a link of at least 10 characters.
inline constexpr int32_t kAwfdTypeZt = 0;
inline constexpr int32_t kAwfdTypeJfile = 1;
inline constexpr int32_t kAwfdTypeWebSite = 4;
inline constexpr size_t kAwfdMinLinkChars = 10;
struct AwfdLine {
  uint32_t request_id = 0;
  uint64_t key = 0;
  int32_t type = kAwfdTypeZt;
  int64_t size = 0;
  int32_t flag = 0;
  std::string link;
};
std::string EncodeAwfd(const AwfdLine& line);
std::optional<AwfdLine> DecodeAwfd(std::string_view body);

// ---- transfers ----

// QFND: who has this file; all 8 fields required.
struct QfndLine {
  int32_t zero = 0;
  uint32_t slot = 0;
  uint32_t request_id = 0;
  uint64_t serial = 0;
  int64_t size = 0;
  uint64_t fold_a = 0;
  uint64_t fold_b = 0;
  uint32_t name_hash = 0;
};
std::string EncodeQfnd(const QfndLine& line);
std::optional<QfndLine> DecodeQfnd(std::string_view body);

// UROK: the answer to QFND; 6 fields required, the seventh read when there.
struct UrokLine {
  int32_t from_server = 0;
  int32_t slot = 0;
  uint32_t request_id = 0;
  uint64_t serial = 0;
  int32_t busy_uploads = 0;
  std::array<uint64_t, 2> identity{};
  int fields = 0;  // decoding: 6 or 7
};
std::string EncodeUrok(const UrokLine& line);
std::optional<UrokLine> DecodeUrok(std::string_view body);

// ASKS and STZT: serve this file; 12 fields and a non-empty tail (the name).
struct ServeRequestLine {
  int32_t slot = 0;
  uint32_t request_id = 0;
  uint64_t serial = 0;
  int64_t size = 0;
  std::array<uint64_t, 6> hash{};
  uint32_t port = 0;
  uint32_t version = 2;
  std::string name;
};
std::string EncodeServeRequest(int verb, const ServeRequestLine& line);
std::optional<ServeRequestLine> DecodeServeRequest(std::string_view body);

// RPZT: an offer (12 fields and the name) or a refusal (4 fields, size -1).
struct RpztLine {
  bool offer = true;
  int32_t slot = 0;
  uint32_t request_id = 0;
  uint64_t serial = 0;
  int64_t size = 0;
  std::array<uint64_t, 6> hash{};
  uint32_t port = 0;
  uint32_t zero = 0;
  std::string name;
};
std::string EncodeRpzt(const RpztLine& line);
std::optional<RpztLine> DecodeRpzt(std::string_view body);

// GTJF: a Jfile transfer request; 10 fields and a non-empty tail.
struct GtjfLine {
  int32_t slot = 0;
  uint32_t request_id = 0;
  uint64_t serial = 0;
  int64_t size = 0;
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;
  int32_t value = 0;
  int64_t offset = 0;
  uint32_t value9 = 0;
  uint32_t value10 = 0;
  std::string name;
};
std::string EncodeGtjf(const GtjfLine& line);
std::optional<GtjfLine> DecodeGtjf(std::string_view body);

// RPJF: the answer to GTJF, a refusal (4 fields) or an offer (8).
struct RpjfLine {
  bool offer = false;
  int32_t slot = 0;
  uint32_t request_id = 0;
  uint64_t serial = 0;
  uint32_t packet_size = 0;
  uint32_t value9 = 0;
  uint64_t size = 0;
  uint64_t transfer_word = 0;
};
std::string EncodeRpjf(const RpjfLine& line);
std::optional<RpjfLine> DecodeRpjf(std::string_view body);

// What the serving end of a GTJF opens its sending Jfile sub-channel with,
// so that it meets the receiver's: the server sends on its sub-channel 1 to
// the sub-channel the receiver names in the request's seventh field (1 to
// 255); the sequence seed is the request id XOR the low half of the serial;
// the range runs from the request's offset to the size; the key words are
// the serial and the offer's transfer word (the receiver gives them in the
// opposite order).
inline constexpr uint8_t kJfileServingSubChannel = 1;
struct JfileSendParams {
  uint8_t local_sub_channel = kJfileServingSubChannel;
  uint8_t remote_sub_channel = 0;
  int32_t sequence_seed = 0;
  int64_t start = 0;
  int64_t end = 0;
  int32_t block_size = 0;
  int32_t transfer_id = 0;
  uint64_t first_key = 0;
  uint64_t second_key = 0;
};
// None when the request names no usable receiving sub-channel.
std::optional<JfileSendParams> JfileSendFor(const GtjfLine& request, uint32_t transfer_word, int32_t packet_size);

// ---- texts, ping ----

// MSGS, MSGB, MSGR, PADV: the verb, a blank and the text (the line from byte
// 5 on). Decoding gives the body itself; an empty text is refused.
std::string EncodeTextLine(int verb, std::string_view text);
std::optional<std::string_view> DecodeTextLine(std::string_view body);

// PING and PONG: one hexadecimal value (the sender's tick count).
struct PingLine {
  uint32_t value = 0;
};
std::string EncodePing(int verb, const PingLine& line);
std::optional<PingLine> DecodePing(std::string_view body);
