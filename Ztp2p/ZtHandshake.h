// The texts of the ZT2 session handshake and of peer announcements, and the
// proof words by which both sides show that they hold the same file and the
// same transfer key without sending the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ztp2p {

// What a transfer core proves and announces about itself.
struct ZtIdentity {
  uint64_t key[4] = {};        // the 32-byte transfer key as little-endian words
  uint64_t quickHash[3] = {};  // Q
  uint64_t totalHash[3] = {};  // T
  int64_t fileSize = 0;
  std::string fileName;        // UTF-8, no folder
  int64_t attribute1 = -1;     // A1
  int64_t attribute2 = 0;      // A2
  uint64_t nodeId[2] = {};     // N0, N1
  bool seed = false;
  int32_t receiveLimit = 0;
  int32_t sendLimit = 0;

  void SetKey(const uint8_t key_bytes[32]);
};

// Seed word of the request and the OK: set when the sender's task is a seed.
inline constexpr uint32_t kZtSeedWord = 0x10000;
inline constexpr uint32_t kZtProtocolVersion = 2;

void ZtDeriveKeyWords(const uint64_t* words, size_t count, uint64_t out[4]);
uint64_t ZtMixTextWithWords(const uint64_t words[7], std::string_view text);

// Proof words P0..P3 of the request, the name proof M, and R0..R3 of the OK.
void ZtRequestProof(const ZtIdentity& id, uint64_t out[4]);
uint64_t ZtNameProof(const ZtIdentity& id, int64_t attribute2, int64_t attribute1);
void ZtOkProof(const ZtIdentity& id, uint64_t out[4]);

struct ZtSessionRequest {
  uint64_t sessionStart = 0;
  uint32_t channelIndex = 0;
  uint32_t sessionCounter = 0;
  int64_t attribute1 = 0;
  int64_t attribute2 = 0;
  uint32_t seedWord = 0;
  int64_t version = 0;
  int64_t fileSize = 0;
  uint64_t quickHash0 = 0, quickHash1 = 0;
  uint64_t proof[4] = {};
  uint64_t nameProof = 0;
  uint64_t nodeId[2] = {};
  std::string fileName;
};

struct ZtSessionOk {
  uint64_t quickHash2 = 0, totalHash0 = 0, totalHash1 = 0;
  uint32_t channelIndex = 0;
  uint32_t sessionCounter = 0;
  int64_t version = 0;
  int64_t attribute1 = 0, attribute2 = 0;
  uint64_t proof[4] = {};
  uint32_t seedWord = 0;
  uint64_t nodeId[2] = {};
};

struct ZtAnnouncement {
  int64_t family = 0;
  uint64_t address[2] = {};  // IPv6 bytes as two little-endian words; IPv4 host order in word 0
  uint32_t port = 0;
  uint64_t nodeId[2] = {};
};

// The request a port channel sends, filled from the identity.
ZtSessionRequest ZtMakeSessionRequest(const ZtIdentity& id, uint64_t session_start,
                                      uint16_t channel_index, uint16_t session_counter);
ZtSessionOk ZtMakeSessionOk(const ZtIdentity& id, uint16_t channel_index, uint16_t session_counter);

std::string ZtFormatSessionRequest(const ZtSessionRequest& r);
std::string ZtFormatSessionOk(const ZtSessionOk& ok);
std::string ZtFormatSucc(int32_t receive_limit, int32_t send_limit, bool from_acceptor);
std::string ZtFormatAnnouncement(const ZtAnnouncement& a);

// Parsers of received texts (the bytes up to the first zero byte). False
// when the text does not have the form and all of its fields.
bool ZtParseSessionRequest(std::string_view text, ZtSessionRequest* out);
bool ZtParseSessionOk(std::string_view text, ZtSessionOk* out);
bool ZtParseAnnouncement(std::string_view text, ZtAnnouncement* out);

// The refusal texts.
inline constexpr std::string_view kZtRefuseSelf = "ZT2 1 0 0 *self";
inline constexpr std::string_view kZtRefuseFull = "ZT2 2 0 0 *full";
inline constexpr std::string_view kZtRefuseMemory = "ZT2 5 0 0 *memory";

}  // namespace ztp2p
