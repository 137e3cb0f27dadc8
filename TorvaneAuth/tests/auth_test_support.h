// What the authentication server's tests share: a link that records what
// the protocol sends and posts and runs on a clock of the test's own, the
// client's side of the datagrams, and temporary homes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "TorvaneAuth/AuthContext.h"
#include "base/OwnedSocket.h"
#include "base/auth_packet.h"
#include "base/socket_helpers.h"

namespace auth_test {

struct Sent {
  Endpoint to;
  std::vector<uint8_t> bytes;
};

struct Posted {
  int32_t worker;
  uint32_t message;
  WPARAM wparam;
  LPARAM lparam;
};

class FakeLink : public AuthLink {
 public:
  int64_t now = 1'700'000'000;
  uint32_t tick = 5000;
  uint32_t next_random = 0x1234;
  bool post_works = true;
  std::vector<Sent> sent;
  std::vector<Posted> posted;
  std::vector<int32_t> verdicts;

  int64_t NowSeconds() override { return now; }
  uint32_t Tick() override { return tick; }
  bool SendDatagram(const Endpoint& to, std::span<const uint8_t> bytes) override {
    sent.push_back({to, {bytes.begin(), bytes.end()}});
    return true;
  }
  bool PostToWorker(int32_t worker, uint32_t message, WPARAM wparam, LPARAM lparam) override {
    if (!post_works) return false;
    posted.push_back({worker, message, wparam, lparam});
    return true;
  }
  void VerdictWritten(int32_t slot) override { verdicts.push_back(slot); }
  uint32_t Random32() override { return next_random++ * 2654435761u; }
  void Advance(int64_t seconds) {
    now += seconds;
    tick += static_cast<uint32_t>(seconds * 1000);
  }
};

// The client's side of a session: builds what a client sends and reads what
// the server answers, through the shared codec.
struct ClientSession {
  uint32_t nonce = 0x0BADF00D;
  uint32_t client_value = 0x5EED1234;
  uint32_t sequence = 700;
  uint32_t slot = 0;
  uint32_t session_key = 0;

  std::vector<uint8_t> Hello(uint16_t version = kAuthProtocolVersion) const {
    AuthHello hello{version, static_cast<uint16_t>(sequence), nonce, client_value};
    uint8_t plain[kAuthHelloBytes];
    hello.Encode(plain);
    std::vector<uint8_t> out(kAuthHeaderBytes + kAuthHelloBytes);
    BuildAuthPacket(out.data(), AuthPacketType::kHello, sequence, 0, plain, 0, sequence);
    return out;
  }
  // Takes the slot and session key from a hello reply.
  bool TakeHelloReply(std::span<const uint8_t> datagram) {
    AuthPacket packet;
    uint8_t plain[kAuthHelloBytes];
    AuthHelloReply reply;
    if (!CheckAuthPacket(datagram, &packet) || packet.Type() != AuthPacketType::kHelloReply ||
        packet.payload.size() != kAuthHelloBytes || !packet.OpenPayload(client_value, packet.header.sequence, plain) ||
        !AuthHelloReply::Decode(plain, client_value, &reply) || reply.nonce != nonce) {
      return false;
    }
    slot = packet.header.slot;
    session_key = reply.session_key;
    return true;
  }
  // A new request (the sequence goes up by one) or, with `repeat`, the last
  // one again.
  std::vector<uint8_t> Request(std::string_view line, bool repeat = false) {
    if (!repeat) ++sequence;
    std::vector<uint8_t> out(kAuthHeaderBytes + line.size());
    const size_t size = BuildAuthPacket(out.data(), AuthPacketType::kData, sequence, slot,
                                        {reinterpret_cast<const uint8_t*>(line.data()), line.size()}, session_key,
                                        sequence);
    out.resize(size);
    return out;
  }
  std::vector<uint8_t> Login(std::string_view user, std::string_view password, uint64_t share = 0) {
    AuthLoginRequest login;
    login.user = std::string(user);
    login.password = std::string(password);
    login.credential_value = nonce;
    login.number = kAuthProtocolVersion;
    login.share = share;
    return Request(login.Encode(client_value));
  }
  std::vector<uint8_t> Signal(AuthPacketType type) const {
    std::vector<uint8_t> out(kAuthHeaderBytes);
    BuildAuthSignal(out.data(), type, sequence, slot, 0);
    return out;
  }
  // The text of a reply line; "" when the datagram is not one.
  std::string ReplyText(std::span<const uint8_t> datagram) const {
    AuthPacket packet;
    if (!CheckAuthPacket(datagram, &packet) || packet.Type() != AuthPacketType::kData) return "";
    std::vector<uint8_t> plain(packet.payload.size());
    if (!packet.OpenPayload(client_value, packet.header.sequence, plain.data())) return "";
    return std::string(plain.begin(), plain.end());
  }
};

inline AuthPacketHeader HeaderOf(const std::vector<uint8_t>& datagram) {
  return AuthPacketHeader::Read(datagram.data());
}

// A folder under the temporary folder, removed at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The folder with a trailing "/".
  std::string Home() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// A UDP port free on both families right now.
inline uint16_t FreeUdpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    OwnedSocket v4(CreateSocketV4(false));
    if (!BindSocketV4(v4.get(), 0)) continue;
    uint16_t port = 0;
    GetSockNameV4(v4.get(), nullptr, &port);
    OwnedSocket v6(CreateSocketV6(false));
    if (BindSocketV6(v6.get(), port)) return port;
  }
  return 0;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace auth_test
