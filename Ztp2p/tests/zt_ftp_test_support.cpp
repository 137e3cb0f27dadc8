#include "zt_ftp_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Ztp2p/zt_ftp_lines.h"
#include "transfer_formats/zt_types.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "test_support.h"

namespace zt_ftp_test {

using namespace ztp2p;

namespace {

using Clock = std::chrono::steady_clock;

template <typename Done>
bool PumpUntil(const std::function<void()>& pump, std::chrono::milliseconds timeout, Done done) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    pump();
  }
}

}  // namespace

FakeBlockSource::FakeBlockSource(int64_t size, std::string name)
    : name_(std::move(name)), bytes_(ztp2p_test::PatternBytes(static_cast<size_t>(size), 31)) {
  finished_.assign(ZtBlockCount(size), false);
}

uint32_t FakeBlockSource::BlockCount() { return static_cast<uint32_t>(ZtBlockCount(FileSize())); }

uint32_t FakeBlockSource::BlockLength(uint32_t index) {
  return index < BlockCount() ? ZtBlockLength(FileSize(), index) : 0;
}

bool FakeBlockSource::IsBlockFinished(uint32_t index) {
  std::lock_guard<std::mutex> guard(mutex_);
  return index >= finished_.size() || finished_[index];
}

bool FakeBlockSource::ReadBlock(uint8_t* out, uint32_t index, uint32_t length) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (readsFail_) return false;
  }
  if (index >= BlockCount() || length != BlockLength(index)) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(uint64_t{index} * kZtBlockSize), length, out);
  return true;
}

bool FakeBlockSource::IsRangeReady(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || offset > FileSize()) return false;
  const uint64_t first = static_cast<uint64_t>(offset) / kZtBlockSize;
  const uint64_t end = static_cast<uint64_t>(offset + length);
  const uint64_t last = end == 0 ? 0 : (end - 1) / kZtBlockSize;
  for (uint64_t i = first; i <= last; ++i)
    if (!IsBlockFinished(static_cast<uint32_t>(i))) return false;
  return true;
}

void FakeBlockSource::SetStreamPosition(uint32_t index) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (index < finished_.size()) position_ = index;
}

void FakeBlockSource::SetStreamMode(uint8_t mode) {
  std::lock_guard<std::mutex> guard(mutex_);
  mode_ = mode;
}

void FakeBlockSource::SetFinished(uint32_t index, bool finished) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (index < finished_.size()) finished_[index] = finished;
}

void FakeBlockSource::SetAllFinished(bool finished) {
  std::lock_guard<std::mutex> guard(mutex_);
  finished_.assign(finished_.size(), finished);
}

void FakeBlockSource::SetReadsFail(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  readsFail_ = fail;
}

uint32_t FakeBlockSource::Position() {
  std::lock_guard<std::mutex> guard(mutex_);
  return position_;
}

uint8_t FakeBlockSource::Mode() {
  std::lock_guard<std::mutex> guard(mutex_);
  return mode_;
}

std::string FakeBlockSource::Tail(int64_t offset) const {
  return std::string(bytes_.begin() + offset, bytes_.end());
}

OwnedSocket ConnectLoopback(uint16_t port) {
  OwnedSocket s(CreateSocketV4(true));
  if (!s.valid() || ConnectSocket(s.get(), "127.0.0.1", port) != 0) return OwnedSocket();
  SetNonBlocking(s.get(), false);
  return s;
}

uint16_t FreeLoopbackPort() {
  OwnedSocket s(CreateSocketV4(true));
  uint16_t port = 0;
  if (!s.valid() || !BindSocketV4(s.get(), "127.0.0.1", 0) || !GetSockNameV4(s.get(), nullptr, &port)) return 0;
  return port;
}

bool FtpClient::Connect(uint16_t port) {
  control_ = ConnectLoopback(port);
  held_.clear();
  return control_.valid();
}

void FtpClient::Adopt(OwnedSocket control) {
  control_ = std::move(control);
  SetNonBlocking(control_.get(), false);
  held_.clear();
}

bool FtpClient::Send(std::string_view text) {
  size_t done = 0;
  PumpUntil(pump_, 5s, [&] {
    const int n = SendSocketData(control_.get(), text.data() + done, static_cast<int>(text.size() - done), 0);
    if (n > 0) done += static_cast<size_t>(n);
    return n < 0 || done == text.size();
  });
  return done == text.size();
}

bool FtpClient::Fill(bool* closed) {
  char buffer[4096];
  for (;;) {
    const int n = RecvSocketData(control_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      held_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    *closed = n != kSocketWouldBlock;
    return !*closed;
  }
}

std::optional<std::string> FtpClient::Line(std::chrono::milliseconds timeout) {
  bool closed = false;
  size_t end = std::string::npos;
  PumpUntil(pump_, timeout, [&] {
    Fill(&closed);
    end = held_.find("\r\n");
    return end != std::string::npos || closed;
  });
  if (end == std::string::npos) return std::nullopt;
  std::string line = held_.substr(0, end);
  held_.erase(0, end + 2);
  return line;
}

std::optional<std::string> FtpClient::Command(const std::string& line) {
  if (!Send(line + "\r\n")) return std::nullopt;
  return Line();
}

bool FtpClient::ClosedWithoutReply(std::chrono::milliseconds timeout) {
  bool closed = false;
  PumpUntil(pump_, timeout, [&] {
    Fill(&closed);
    return closed;
  });
  return closed && held_.empty();
}

bool FtpClient::Login(const std::string& user, const std::string& password) {
  const std::optional<std::string> greeting = Line();
  if (!greeting || *greeting != "220 Welcom") return false;
  const std::optional<std::string> u = Command("USER " + user);
  if (!u || *u != "331 Username OK") return false;
  const std::optional<std::string> p = Command("PASS " + password);
  return p && *p == "230 Login OK";
}

OwnedSocket FtpClient::OpenPassive() {
  const std::optional<std::string> reply = Command("PASV");
  if (!reply) return OwnedSocket();
  const std::optional<ZtFtpPasvReply> pasv = ZtFtpPasvReply::Decode(*reply);
  if (!pasv || pasv->address != kZtFtpLoopback) return OwnedSocket();
  return ConnectLoopback(pasv->port);
}

std::string FtpClient::ReadToEnd(OwnedSocket& data, std::chrono::milliseconds timeout) {
  std::string out;
  std::vector<char> buffer(1 << 16);
  PumpUntil(pump_, timeout, [&] {
    for (;;) {
      const int n = RecvSocketData(data.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n > 0) {
        out.append(buffer.data(), static_cast<size_t>(n));
        continue;
      }
      return n != kSocketWouldBlock;
    }
  });
  return out;
}

std::string FtpClient::ReadAvailable(OwnedSocket& data, int pumps) {
  std::string out;
  char buffer[1 << 14];
  for (int i = 0; i < pumps; ++i) {
    pump_();
    int n = 0;
    while ((n = RecvSocketData(data.get(), buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace zt_ftp_test
