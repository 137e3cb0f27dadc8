// The command port's lines that only the serving node and its operators
// speak: the fixed reply texts, the arguments of the administrators' file
// and work-thread verbs, and the replies that carry values. The lines a
// transfer-library client also speaks are in Ztp2p/nimb_command_lines.h.
// One record per line kind with its encode and decode; the verb handlers
// work on these records only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer_formats/zt_types.h"

namespace nimb_reply {

inline constexpr const char* kUsernameOk = "200 Username OK , please enter password\r\n";
inline constexpr const char* kPrivateGuest = "200 Login as guest!\r\n";
inline constexpr const char* kLoginKeyOk = "200 Login key OK!\r\n";
inline constexpr const char* kNoLoginKey = "200 Login key ok!\r\n";
inline constexpr const char* kCommandOk = "200 Command ok!\r\n";
inline constexpr const char* kRemoved = "200 success done!\r\n";
inline constexpr const char* kNotActive = "200 Nimb not active yet!\r\n";
inline constexpr const char* kStopped = "208 Success kill the nimb task!\r\n";
inline constexpr const char* kPasswordGuest = "230 Login as guest!\r\n";
inline constexpr const char* kPasswordAdministrator = "230 Login as administrator!\r\n";
inline constexpr const char* kTokenGuest = "280 Login as guest!\r\n";
inline constexpr const char* kTokenAdministrator = "280 Login as administrator!\r\n";
inline constexpr const char* kStartedByOthers = "400 Nimb already started by others!\r\n";
inline constexpr const char* kCommandFailed = "400 Command failed\r\n";
inline constexpr const char* kRetryLater = "400 Please wait a moment to retry\r\n";
inline constexpr const char* kAliveUnknown = "450 Unknown error!\r\n";
inline constexpr const char* kSlotNotReady = "450 Current slot is not ready\r\n";
inline constexpr const char* kNoFreeThread = "450 Can not found the free thread!\r\n";
inline constexpr const char* kVodNotReady = "450 Current vod not ready!\r\n";
inline constexpr const char* kQfndNotFound = "450 No such file,QFND filesize quickhash[0x] totalhash[0x]\r\n";
inline constexpr const char* kFileNotExist = "450 File not exist\r\n";
inline constexpr const char* kLinkNotSplit = "450 Failed to spilit zt url\r\n";
inline constexpr const char* kAntiLeechFailed = "485 Anti-leech key failed!\r\n";
inline constexpr const char* kLoginFailed = "500 Login failed!\r\n";
inline constexpr const char* kLoginKeyFailed = "500 Login key failed!\r\n";
inline constexpr const char* kLoginFirst = "500 Login first!\r\n";
inline constexpr const char* kServiceNotReady = "500 Nimb service not ready!\r\n";
inline constexpr const char* kNotSupported = "500 Not support in new version\r\n";
inline constexpr const char* kUnknownCommandCode = "500 Unknown command code\r\n";
inline constexpr const char* kNotEnoughCredit = "530 Not enough credit\r\n";
inline constexpr const char* kNotEnoughShare = "531 Not enough share resource\r\n";
inline constexpr const char* kNotEnoughUpload = "532 Not enough upload transfer\r\n";
inline constexpr const char* kUnknownVerb = "550 Unknown error!\r\n";
inline constexpr const char* kAdminLoginFailed = "550 Login failed!\r\n";
inline constexpr const char* kPrivateMode = "550 Run in private mode!\r\n";
inline constexpr const char* kNotPrivateMode = "550 Not run in private mode!\r\n";
inline constexpr const char* kNotExist = "550 Not exist!\r\n";
inline constexpr const char* kNoSuchFile = "550 No such file!\r\n";
inline constexpr const char* kOutOfRange = "550 Out of range!\r\n";
inline constexpr const char* kNimbNotReady = "550 Nimb not ready!\r\n";
inline constexpr const char* kBadParameters = "550 Bad parameters\r\n";
inline constexpr const char* kQfndBadParameters = "550 Bad parameters ,QFND filesize quickhash[0x] totalhash[0x]\r\n";

}  // namespace nimb_reply

// ---- Arguments ----

// A table or slot index: "%d". `Decode` is false when no number reads.
struct NimbIndexArgument {
  int32_t index = 0;
  bool Decode(std::string_view argument);
};

// AGET: "<table index> <link form> <Base64 flag> <unused>"; numbers that do
// not read stay 0.
struct NimbAgetArgument {
  int32_t index = 0;
  int32_t link_form = 0;
  int32_t base64 = 0;
  int32_t unused = 0;
  void Decode(std::string_view argument);
};

// AVOD: "<mode> <index> <port channels> <pasv channels> <ext channels>
// <memory MB>"; `fields` tells how many read.
struct NimbAvodArgument {
  int32_t mode = 0;
  int32_t index = 0;
  int32_t channels[4] = {};  // port, pasv, ext, memory
  int fields = 0;
  void Decode(std::string_view argument);
};

// FNUM: "<size>" and the name after the first "*". False when the size
// does not read, there is no "*" or the name is empty.
struct NimbFnumArgument {
  int64_t size = 0;
  std::string name;
  bool Decode(std::string_view argument);
};

// QFND: "<size> <first quick-hash word> <first total-hash word>"; `fields`
// tells how many read.
struct NimbQfndArgument {
  int64_t size = 0;
  uint64_t quick0 = 0;
  uint64_t total0 = 0;
  int fields = 0;
  void Decode(std::string_view argument);
};

// ---- Replies that carry values ----

// "<code> <number>": the table size or slot count of an index out of range
// (408, 420, 428), or the found index of FNUM (200).
struct NimbNumberReply {
  int32_t code = 200;
  int32_t value = 0;
  std::string Encode() const;
  int Decode(std::string_view line);
};

// ALOG's reply: "235 <slot> <serial, hex> -2 0 150 0".
struct NimbAlogReply {
  int32_t slot = 0;
  uint64_t serial = 0;
  uint32_t server_version = 150;
  std::string Encode() const;
  int Decode(std::string_view line);
};

// SNUM's reply: "200 <work slot> 0 0".
struct NimbSlotReply {
  int32_t work_slot = -1;
  std::string Encode() const;
  int Decode(std::string_view line);
};

// LVOD's reply: "200 <size> <reserved> <serving slot> <3 quick-hash words>
// <3 total-hash words> 0 0 0 0 0 *<name>".
struct NimbEntryReply {
  int64_t size = 0;
  int64_t reserved = 0;
  int32_t work_slot = -1;
  ztp2p::ZtHash3 quick{};
  ztp2p::ZtHash3 total{};
  std::string name;
  std::string Encode() const;
  // The numbers read, the name after the first "*" (not counted).
  int Decode(std::string_view line);
};

// AGET's reply, link form 0: "218 <index> <size> <reserved> <3 quick-hash
// words> <3 total-hash words> 0 0 <1 served, else 0> *<name>".
struct NimbEntryValuesReply {
  int32_t index = 0;
  int64_t size = 0;
  int64_t reserved = 0;
  ztp2p::ZtHash3 quick{};
  ztp2p::ZtHash3 total{};
  int32_t served = 0;
  std::string name;
  std::string Encode() const;
  int Decode(std::string_view line);
};

// AGET's reply, other link forms: "228 ||<6 Base64, else 0>|<size>|<quick-
// hash XOR>|<third total-hash word>*<name, in Base64 with the flag>".
struct NimbShortLinkReply {
  bool base64 = false;
  int64_t size = 0;
  uint64_t quick_xor = 0;
  uint64_t total_word = 0;
  std::string name;  // as written: Base64 text when `base64`
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// AVOD mode 0: "200 Thread:<slot> Status=<Active|Not active> Vod
// task=<table index> <Run|Wait> [Start by:<started by>]".
struct NimbThreadStatusReply {
  int32_t slot = 0;
  bool alive = false;
  int32_t file_task = -1;
  bool busy = false;
  int32_t started_by = -1;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// AVOD start: "208 <slot> Success to start the nimb!".
struct NimbStartedReply {
  int32_t slot = 0;
  std::string Encode() const;
  int Decode(std::string_view line);
};

// QFND: "200 num=<index> path=<local path> filename=<name>".
struct NimbQfndReply {
  int32_t index = 0;
  std::string path;
  std::string name;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// CHKF: "200 Success found the file at:<index>".
struct NimbChkfReply {
  int32_t index = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// ---- Administration verbs ----

namespace nimb_reply {

inline constexpr const char* kDumpOk = "200 .\r\n";
inline constexpr const char* kAdopOk = "200  0 1 1 [no_use]\r\n";
inline constexpr const char* kKeyInRange = "200 0 0\r\n";
inline constexpr const char* kNeedParameters = "400 Need parameters\r\n";
inline constexpr const char* kMessageBadParameters = "400 Bad parameters\r\n";
inline constexpr const char* kAdvertChanged = "200 Command ok\r\n";
inline constexpr const char* kAdvertsReloaded = "200 Ad list reloaded\r\n";
inline constexpr const char* kAdvertBadEntry = "450 Bad parameters\r\n";


}  // namespace nimb_reply

// ADOP: "<0> <number> <64-bit number> <number> <64-bit number>"; `fields`
// tells how many read.
struct NimbAdopArgument {
  int32_t first = 0;
  int32_t second = 0;
  int64_t third = 0;
  int32_t fourth = 0;
  int64_t fifth = 0;
  int fields = 0;
  void Decode(std::string_view argument);
};

// RADM: "<sub-command> <value>" and, for the login key, the text from the
// first "*" on (the star included, cut at a CR or LF).
struct NimbRadmArgument {
  int32_t sub_command = 0;
  int32_t value = 0;
  int fields = 0;
  bool has_star = false;
  std::string star_text;
  void Decode(std::string_view argument);
};

// ADMV: "200 <first><?|?><second>".
struct NimbStreamUrlsReply {
  std::string first;
  std::string second;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// GKEY: "200 <first start value, hex> <second, hex>".
struct NimbStartValuesReply {
  uint64_t first = 0;
  uint64_t second = 0;
  std::string Encode() const;
  int Decode(std::string_view line);
};

// RSLG: "200 Reset log level to <level>".
struct NimbLogLevelReply {
  int32_t level = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// ABAN: "200 Ban command OK [<slot>]".
struct NimbBanReply {
  int32_t slot = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// RADM: "200 command ok [<new value>]".
struct NimbRadmReply {
  int32_t value = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// VERN: "200 <major> <minor> *<update address>".
struct NimbVersionReply {
  int32_t major = 1;
  int32_t minor = 50;
  std::string update_url;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// VKEY and GSES outside their range: "450 <count> Out of range".
struct NimbOutOfRangeReply {
  int32_t count = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// One command session's state: GSES's reply ("200 session=...") and the
// snapshot's line ("Session=..."): slot, "Connect" or "Break  ", user
// class, "Yes" or "No" for logged in, the IPv4 address most significant
// byte first, the 16-byte address as two hex words, seconds online.
struct NimbSessionStateLine {
  bool reply = true;
  int32_t slot = 0;
  bool connected = false;
  int64_t user_class = 0;
  bool logged_in = false;
  uint32_t ipv4 = 0;
  uint64_t address_high = 0;
  uint64_t address_low = 0;
  int64_t online_seconds = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// SNAP and SCNT: "200 Command success", or "400 Command failed".
struct NimbCommandResultReply {
  bool success = false;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// RMSG and PMSG: "200 Command ok :<sessions reached>".
struct NimbBroadcastReply {
  int32_t count = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// UAOP: "<sub-command> [<entry or weight> [<weight>]]" and, for an added
// address, the text after the first "*" (cut at a CR or LF); `fields`
// tells how many numbers read.
struct NimbUaopArgument {
  int32_t sub_command = 0;
  int32_t second = 0;
  int32_t third = 0;
  int fields = 0;
  bool has_star = false;
  std::string address;
  void Decode(std::string_view argument);
};

// UAOP 0: "200 Total adv items:<entries> ,request times:<choices>".
struct NimbAdvertTotalReply {
  int32_t entries = 0;
  int64_t choices = 0;
  std::string Encode() const;
  bool Decode(std::string_view line);
};

// UAOP 1: "200 <weight> <hits> <address>"; -1, -1 and "?" for an empty entry.
struct NimbAdvertItemReply {
  int32_t weight = -1;
  int64_t hits = -1;
  std::string address = "?";
  std::string Encode() const;
  bool Decode(std::string_view line);
};
