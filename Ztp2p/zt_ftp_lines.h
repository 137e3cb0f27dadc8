// The text protocol of the mini FTP daemon: the command lines a player
// sends, one record per command that takes an argument, the daemon's reply
// lines, and the buffer that cuts a control connection's bytes into lines.
// Lines end in "\r\n"; a verb is matched without regard to the case of its
// ASCII letters; numbers are decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ztp2p {

// Command ids, as ParseZtFtpVerb gives them.
enum ZtFtpVerb : int {
  kFtpUser = 0,
  kFtpPass = 1,
  kFtpRetr = 2,
  kFtpPort = 3,
  kFtpPasv = 4,
  kFtpList = 5,
  kFtpAbor = 6,
  kFtpQuit = 7,
  kFtpCwd = 8,
  kFtpPwd = 9,
  kFtpCdup = 10,
  kFtpRest = 11,
  kFtpUnknown = 12,
  kFtpNoop = 13,
  kFtpSize = 14,
  kFtpType = 15,
  kFtpMode = 16,
  kFtpSyst = 17,
  kFtpFeat = 18,
  kFtpOpts = 19,
  kFtpAskf = 20,
  kFtpInfo = 21,
};

// The most command bytes a session holds; a line needs its "\r\n" within.
inline constexpr uint32_t kZtFtpLineBytes = 1000;

// The id of a verb text (the whole text, ASCII letters folded); 12 for any
// other text and for null.
int ParseZtFtpVerb(const char* text);
int ZtFtpVerbOf(std::string_view text);
// The verb as this side writes it ("RETR"); empty for kFtpUnknown.
std::string_view ZtFtpVerbText(int verb);

// ---------------------------------------------------------------- commands

// One command line without its "\r\n". Bytes before the first ASCII letter
// or digit are passed over (a client's telnet control bytes among them).
// The verb is the first four characters, or three when the fourth is a
// blank or the line has only three; the argument is the text after the verb
// and one more character, kept as it stands.
struct ZtFtpCommandLine {
  int verb = kFtpUnknown;
  std::string word;  // the verb as received
  std::string argument;
  // The word, then a blank and the argument when there is one, "\r\n".
  std::string Encode() const;
  // None for a line shorter than three characters: the session ends.
  static std::optional<ZtFtpCommandLine> Decode(std::string_view line);
};

// "REST <offset>": the offset read as "%I64d" reads it (blanks, a sign,
// digits, anything after them ignored). None when no number stands there.
struct ZtFtpRestCommand {
  int64_t offset = 0;
  std::string Encode() const;
  static std::optional<ZtFtpRestCommand> Decode(std::string_view argument);
};

// "ASKF <offset> <length>": is this range of the file there yet? Both
// numbers must read.
struct ZtFtpAskfCommand {
  int64_t offset = 0;
  int64_t length = 0;
  std::string Encode() const;
  static std::optional<ZtFtpAskfCommand> Decode(std::string_view argument);
};

// "PORT h1,h2,h3,h4,p1,p2": where an active-mode data connection goes.
// Six decimal fields of 0 to 255, nothing else.
struct ZtFtpPortCommand {
  uint32_t address = 0;  // host order, first octet most significant
  uint16_t port = 0;
  std::string Encode() const;
  static std::optional<ZtFtpPortCommand> Decode(std::string_view argument);
};

// The file a RETR or SIZE asks for: the argument without one leading '/' or
// '\'. Names are compared exactly (case counts).
std::string_view ZtFtpRequestedName(std::string_view argument);

// ---------------------------------------------------------------- replies

inline constexpr std::string_view kFtpReplyWelcome = "220 Welcom\r\n";
inline constexpr std::string_view kFtpReplyUserOk = "331 Username OK\r\n";
inline constexpr std::string_view kFtpReplyLoginOk = "230 Login OK\r\n";
inline constexpr std::string_view kFtpReplyBadLogin = "550 Bad username or password!\r\n";
inline constexpr std::string_view kFtpReplyCommandOk = "200 Command OK\r\n";
inline constexpr std::string_view kFtpReplyAborOk = "226 Command OK\r\n";
inline constexpr std::string_view kFtpReplyGoodbye = "200 Goodbye\r\n";
inline constexpr std::string_view kFtpReplyCdupOk = "250 Command ok!\r\n";
inline constexpr std::string_view kFtpReplyUnknown = "500 Unknown command\r\n";
inline constexpr std::string_view kFtpReplySyst = "200 UNIX Type:L8\r\n";
inline constexpr std::string_view kFtpReplyFeat =
    "211-Only little cmds are supported\r\n211-SIZE\r\n211-PASV\r\n211-PORT\r\n211-UTF8\r\n211 End of command\r\n";
inline constexpr std::string_view kFtpReplyPwd = "257 \"/\" is current directory!\r\n";
inline constexpr std::string_view kFtpReplyCwdOk = "250 Directory ok!\r\n";
inline constexpr std::string_view kFtpReplyNoDirectory = "550 No such directory!\r\n";
inline constexpr std::string_view kFtpReplyNoFile = "550 No such file\r\n";
inline constexpr std::string_view kFtpReplyNotReady = "450 Connection not ready\r\n";
inline constexpr std::string_view kFtpReplyStart = "150 Now start data transfer\r\n";
inline constexpr std::string_view kFtpReplyWaitAbort = "450 Transfer abort\r\n";
inline constexpr std::string_view kFtpReplyTransferAbort = "426 Transfer abort\r\n";
inline constexpr std::string_view kFtpReplyIoError = "426 File io error\r\n";
inline constexpr std::string_view kFtpReplyDone = "226 Transfer done\r\n";
inline constexpr std::string_view kFtpReplyRangeReady = "200 Ready now\r\n";
inline constexpr std::string_view kFtpReplyRangeNotReady = "450 Not ready now\r\n";
// Refusals of this daemon that keep the session: a line past the buffer, a
// PORT to anywhere but a port of 127.0.0.1 from 1024 up, an active-mode
// data connection that could not be made.
inline constexpr std::string_view kFtpReplyLineTooLong = "500 Command line too long\r\n";
inline constexpr std::string_view kFtpReplyBadPort = "501 Bad PORT argument\r\n";
inline constexpr std::string_view kFtpReplyNoConnection = "425 Cannot open data connection\r\n";

// Any one-line reply: "<code> <text>\r\n". Decode takes the line without
// its "\r\n" and wants three digits and then a blank or '-' or nothing.
struct ZtFtpReply {
  int code = 0;
  std::string text;
  std::string Encode() const;
  static std::optional<ZtFtpReply> Decode(std::string_view line);
};

// "227 Entering pasv mode (a,b,c,d,p1,p2)".
struct ZtFtpPasvReply {
  uint32_t address = 0;  // host order, first octet most significant
  uint16_t port = 0;
  std::string Encode() const;
  static std::optional<ZtFtpPasvReply> Decode(std::string_view line);
};

// "213 <file size>".
struct ZtFtpSizeReply {
  int64_t size = 0;
  std::string Encode() const;
  static std::optional<ZtFtpSizeReply> Decode(std::string_view line);
};

// "350 Restart at (<offset>)".
struct ZtFtpRestReply {
  int64_t offset = 0;
  std::string Encode() const;
  static std::optional<ZtFtpRestReply> Decode(std::string_view line);
};

// "200 Net mode: Local" or "200 Net mode: Internet": the transfer core's
// net mode.
struct ZtFtpInfoReply {
  bool localNet = false;
  std::string Encode() const;
  static std::optional<ZtFtpInfoReply> Decode(std::string_view line);
};

// The listing of the one directory: the served file, "." and "..".
// Decode reads the file's line (the first).
struct ZtFtpListing {
  int64_t size = 0;
  std::string name;
  std::string Encode() const;
  static std::optional<ZtFtpListing> Decode(std::string_view text);
};

// ---------------------------------------------------------------- framing

// The bytes of a control connection not yet taken as lines. It never holds
// more than kZtFtpLineBytes: a line that does not end within them is
// reported once as too long and then dropped up to its "\r\n".
class ZtFtpLineBuffer {
 public:
  enum class Next { kNone, kLine, kTooLong };

  // Where received bytes go, and how many fit (always at least one).
  char* Tail() { return bytes_ + held_; }
  uint32_t Room() const { return kZtFtpLineBytes - held_; }
  void Commit(uint32_t count);
  uint32_t Held() const { return held_; }
  std::string_view HeldText() const { return {bytes_, held_}; }
  // Whether a whole line waits to be taken.
  bool HasLine() const;
  // Takes the next line (without "\r\n") into `line`.
  Next Take(std::string* line);
  void Clear();

 private:
  void KeepFrom(uint32_t start);
  // Drops a too-long line's bytes, keeping a final '\r' that may begin its end.
  void DropUnfinished();

  char bytes_[kZtFtpLineBytes + 1] = {};
  uint32_t held_ = 0;
  bool discarding_ = false;
};

}  // namespace ztp2p
