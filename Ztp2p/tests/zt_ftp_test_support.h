// What the mini FTP daemon's tests share: a block source whose blocks the
// test finishes at will, and a small FTP client over real loopback sockets
// that runs a "pump" while it waits (a pass of the sessions when the test
// drives them itself, a short pause when the daemon's threads do).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ztp2p/ZtFtpSession.h"
#include "base/OwnedSocket.h"

namespace zt_ftp_test {

using namespace std::chrono_literals;

class FakeBlockSource : public ztp2p::ZtFtpBlockSource {
 public:
  FakeBlockSource(int64_t size, std::string name);
  std::string TaskFileName() override { return name_; }
  int64_t FileSize() override { return static_cast<int64_t>(bytes_.size()); }
  uint32_t BlockCount() override;
  uint32_t BlockLength(uint32_t index) override;
  bool IsBlockFinished(uint32_t index) override;
  bool ReadBlock(uint8_t* out, uint32_t index, uint32_t length) override;
  bool IsRangeReady(int64_t offset, int64_t length) override;
  void SetStreamPosition(uint32_t index) override;
  void SetStreamMode(uint8_t mode) override;
  bool LocalNetMode() override { return true; }

  void SetFinished(uint32_t index, bool finished);
  void SetAllFinished(bool finished);
  void SetReadsFail(bool fail);
  // The last stream position set (UINT32_MAX before any), and the mode.
  uint32_t Position();
  uint8_t Mode();
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // The file's bytes from `offset` to its end.
  std::string Tail(int64_t offset) const;

 private:
  std::string name_;
  std::vector<uint8_t> bytes_;
  std::mutex mutex_;  // guards the fields below; the test thread and the session thread
  std::vector<bool> finished_;
  bool readsFail_ = false;
  uint32_t position_ = UINT32_MAX;
  uint8_t mode_ = 0;
};

// A TCP connection to 127.0.0.1:port (blocking until made or failed).
OwnedSocket ConnectLoopback(uint16_t port);
// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

class FtpClient {
 public:
  explicit FtpClient(std::function<void()> pump) : pump_(std::move(pump)) {}
  bool Connect(uint16_t port);
  void Adopt(OwnedSocket control);
  bool Send(std::string_view text);
  // The next reply line without its "\r\n"; none when the connection ended
  // or nothing came within the time-out.
  std::optional<std::string> Line(std::chrono::milliseconds timeout = 5s);
  // Sends a command line ("\r\n" added) and gives the reply line.
  std::optional<std::string> Command(const std::string& line);
  // Waits for the daemon to close the connection, with no bytes before.
  bool ClosedWithoutReply(std::chrono::milliseconds timeout = 5s);
  // USER and PASS with the given words; true on "230 ...".
  bool Login(const std::string& user = "player", const std::string& password = "pw");
  // PASV and a connection to the port it names; empty on failure.
  OwnedSocket OpenPassive();
  // Everything the data connection brings until the daemon closes it.
  std::string ReadToEnd(OwnedSocket& data, std::chrono::milliseconds timeout = 10s);
  // Whatever arrives on the data connection within a few pumps.
  std::string ReadAvailable(OwnedSocket& data, int pumps);
  SOCKET socket() const { return control_.get(); }

 private:
  // Reads what is there into `held_`; false when the peer closed.
  bool Fill(bool* closed);

  std::function<void()> pump_;
  OwnedSocket control_;
  std::string held_;
};

}  // namespace zt_ftp_test
