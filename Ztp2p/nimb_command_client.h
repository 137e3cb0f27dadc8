// The transfer library's client of a serving node's command port: one short
// TCP conversation per call, each on its own socket, that asks the node for
// what a host needs to download one of its served files.
//
//   StartNimbDownload2         open network: ULOG, then SVOD; the UDP port of
//                              the transfer core that seeds the file
//   StartPrivateNimbDownload2  private network: PLOG, then SPOD
//   TranslateSimpleNimbUlr2    a short nimb link's size, quick hash and total
//                              hash (DSTR), from which the host builds a Zt link
//
// Each call blocks its caller for at most its time-outs, keeps no state
// between calls, and may run in several threads at once. The abort flag (may
// be null) is written by another host thread and only read here; any value
// but 0 asks the call to give up. Once a greeting line has arrived, "QUIT" is
// said before the socket closes, except after a failed send or receive of the
// conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer_formats/zt_types.h"
#include "platform/compat.h"

namespace ztp2p {

// Results of the three calls (the Part of each value that differs between
// the downloads and the translation is named twice).
inline constexpr int32_t kNimbDone = 1;          // a transfer port / a served file
inline constexpr int32_t kNimbNoPort = 0;        // the node answered without a port
inline constexpr int32_t kNimbNoSocket = -1;     // no socket, or the connect failed at once
inline constexpr int32_t kNimbWaitFailed = -2;   // the wait for the connection failed, or aborted
inline constexpr int32_t kNimbNoConnection = -3;  // no connection within the tries
inline constexpr int32_t kNimbNoGreeting = -4;
inline constexpr int32_t kNimbShortGreeting = -5;  // fewer than eight numbers
inline constexpr int32_t kNimbBadGreeting = -6;    // not a serving node's greeting of this version
inline constexpr int32_t kNimbLoginFailed = -7;    // downloads: login; translation: DSTR not sent
inline constexpr int32_t kNimbRequestNotSent = -8;  // downloads: request not sent; translation: no answer
inline constexpr int32_t kNimbShortLinkAnswer = -9;  // translation: fewer than eleven fields
inline constexpr int32_t kNimbRequestRefused = -10;  // downloads: no 2xx answer; translation: no 288 answer
inline constexpr int32_t kNimbShortFileAnswer = -11;
inline constexpr int32_t kNimbBadFileAnswer = -12;

// The account a client logs in with (ULOG). Defaults: "anonymous" and
// "90817263"; each is cut to 32 bytes. Any thread.
void SetNimbLoginAccount(std::string_view user, std::string_view password);
void GetNimbLoginAccount(std::string* user, std::string* password);

// Peer address output (16 bytes): after an IPv6 connection the node's
// address in network order; after an IPv4 connection its host-order address
// as a little-endian 64-bit number in the first 8 bytes, the rest 0.
int32_t StartNimbDownload2(const char* host, uint16_t port, bool ipv6, int64_t file_size, const char* file_name,
                           const ZtHash3* quick, const ZtHash3* total, const int32_t* abort, uint8_t* peer_address,
                           uint16_t* transfer_port, int tries);

// `login_words` (four words of the private network) are sent as they are;
// `transfer_key` (the 32-byte key of the transfer cores, as four words) is
// never sent, only proved.
int32_t StartPrivateNimbDownload2(const char* host, uint16_t port, bool ipv6, int64_t file_size,
                                  const char* file_name, const ZtHash3* quick, const ZtHash3* total,
                                  const uint64_t login_words[4], const uint64_t transfer_key[4],
                                  int64_t user_number, uint16_t* transfer_port, uint8_t* peer_address,
                                  const int32_t* abort, int tries);

// `word1` and `word2` are the short link's two hexadecimal words (the XOR
// of the quick-hash words and the third total-hash word). On 1 the outputs
// hold the file's quick hash, total hash and size.
int32_t TranslateSimpleNimbUlr2(const char* host, uint16_t port, bool ipv6, int64_t file_size, uint64_t word1,
                                uint64_t word2, const char* file_name, ZtHash3* quick, ZtHash3* total,
                                int64_t* size_out, const int32_t* abort, int tries);

// Sends every byte: attempts of up to 100 ms each for writability, at most
// (tries + 1) x 10 of them; false when they run out, the abort flag is set,
// or the connection fails.
bool NimbSendAll(SOCKET s, const char* data, int length, int tries, const int32_t* abort);

// Reads lines from one connection. A read may bring more than one line:
// what follows the first line stays for the next call.
class NimbLineReader {
 public:
  static constexpr int kAborted = 0;
  static constexpr int kBadArguments = -1;
  static constexpr int kWaitFailed = -2;
  static constexpr int kClosed = -3;  // closed, failed, or out of tries
  static constexpr int kFull = -4;    // `size` bytes without the terminator

  explicit NimbLineReader(SOCKET s) : socket_(s) {}

  // The next line, its terminator included, in `line` and its length as the
  // result (> 0); otherwise one of the codes above. Attempts of up to 100 ms
  // each for readability, at most (tries + 1) x 10 of them; the abort flag
  // is checked before each.
  int ReadLine(std::string* line, size_t size, int tries, std::string_view terminator, const int32_t* abort);

 private:
  SOCKET socket_;
  std::string held_;  // received bytes not yet returned
};

}  // namespace ztp2p
