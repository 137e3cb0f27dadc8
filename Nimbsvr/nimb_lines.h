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

#include "Ztp2p/zt_types.h"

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
