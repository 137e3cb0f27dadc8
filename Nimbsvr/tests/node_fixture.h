// The serving node's test fixture: a node started in a host of the test
// rig from a home folder of its own, and the connections made to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Nimbsvr/NimbServer.h"
#include "Nimbsvr/tests/node_test_files.h"
#include "base/Jq_WinMapFile.h"
#include "base/NimbStatusBlock.h"
#include "base/OwnedSocket.h"
#include "base/program_files.h"
#include "base/program_log.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "tests/rig/rig_gtest.h"

namespace node_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 10s;
inline constexpr uint16_t kPort = 2828;
inline constexpr uint16_t kCorePort = 47108;
inline constexpr int kNode = 0;
inline constexpr int kClient = 1;

// True when the peer closes the connection (or it fails) within the
// deadline, before sending anything.
inline bool ClosedWithoutData(SOCKET s) {
  pollfd wait = {s, POLLIN, 0};
  if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return false;
  char byte = 0;
  return recv(s, &byte, 1, 0) <= 0;
}

// True when the node closes the connection within the deadline, whatever
// it sent before.
inline bool ClosedByNode(SOCKET s) {
  char buffer[512];
  for (;;) {
    pollfd wait = {s, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return false;
    if (recv(s, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

class NimbNodeTest : public ::testing::Test {
 protected:
  void MakeRig(int hosts) {
    JQUpnp::SetDiscoveryAllowed(false);
    rig::RigOptions options;
    options.hosts = hosts;
    TV_MAKE_RIG_OR_SKIP(made, options);
    rig_ = std::move(made);
    home_ = fs::temp_directory_path() / ("nimb_node_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / "Config");
    fs::create_directories(home_ / "IP");
  }

  void TearDown() override {
    if (node_) rig_->RunIn(kNode, [&] { node_->NimbServiceStop(); });
    TestClock::Reset();
    node_.reset();
    fs::remove_all(home_);
  }

  void WriteConfig(const std::string& service_lines, const std::string& more_sections = "",
                   const std::string& core_lines = "") {
    std::ofstream(home_ / "Config/server.ini")
        << "[Nimb_Service]\nZt_CmdServicePort=" << kPort << "\n" << service_lines << "\n" << more_sections;
    std::ofstream(home_ / "Config/torvane.ini")
        << "[Torvane_p2p_program]\nTorvaneDefaultPortNum=" << kCorePort << "\nMaxPasvChannel=128\n" << core_lines;
  }

  // The account file with a known administrator and the default guest.
  void WriteAccounts(const char* admin_name, const char* admin_pass) {
    WriteAccountFile(home_, admin_name, admin_pass);
  }

  bool StartNode(char* error, size_t error_size) {
    node_ = std::make_unique<NimbServer>();
    // A status block of this test process's own, never a running node's.
    node_->SetStatusBlockName(StatusBlockName());
    bool started = false;
    rig_->RunIn(kNode, [&] { started = node_->NimbServiceStart(home_.string(), error, error_size); });
    return started;
  }

  static std::string StatusBlockName() { return "Global\\NimbNodeTest_" + std::to_string(getpid()); }
  // The started node's status block, read as the administration tool reads
  // it through `reader`; null when it does not open in time.
  const NimbStatusBlock* ReadStatusBlock(Jq_WinMapFile& reader) {
    reader.SetName(StatusBlockName().c_str());
    reader.SetCreateMode(false);
    reader.SetAccess(Jq_WinMapFile::kFileMapRead);
    if (!rig::WaitUntil([&] { return reader.Open(); }, kDeadline)) return nullptr;
    return static_cast<const NimbStatusBlock*>(reader.GetView());
  }

  // A connection made from a rig host to the address text, from the IPv4
  // source address `source` when given (any of 127.0.0.0/8 towards
  // 127.0.0.1); invalid when the connect failed.
  OwnedSocket Connect(int host, const std::string& address, const std::string& source = "") {
    OwnedSocket s;
    rig_->RunIn(host, [&] {
      const bool ipv6 = address.find(':') != std::string::npos;
      s.Reset(ipv6 ? CreateSocketV6(true) : CreateSocketV4(true));
      if (!source.empty() && !BindSocketV4(s.get(), source.c_str(), 0)) {
        s.Reset();
        return;
      }
      const int rc = ipv6 ? ConnectSocketV6(s.get(), address.c_str(), kPort) : ConnectSocket(s.get(), address.c_str(), kPort);
      if (rc != 0) s.Reset();
    });
    return s;
  }

  bool WaitSessions(int32_t count) {
    return rig::WaitUntil([&] { return node_->Sessions().current_sessions.load() == count; }, kDeadline);
  }

  std::string ThreadStates() {
    char text[8192];
    node_->DumpThreadStates(text, sizeof text);
    return text;
  }

  // The node's log as written so far (what it holds is written out first).
  std::string Log() {
    FlushLog();
    return ReadWholeFile(home_ / "Log/nimblog.txt");
  }

  std::unique_ptr<rig::NetRig> rig_;
  fs::path home_;
  std::unique_ptr<NimbServer> node_;
};


// One command-port connection read line by line, each read bounded by the
// deadline.
class LineClient {
 public:
  LineClient() = default;
  explicit LineClient(OwnedSocket s) : socket_(std::move(s)) {}
  bool valid() const { return socket_.valid(); }
  SOCKET get() const { return socket_.get(); }

  bool Send(const std::string& text) {
    return ::send(socket_.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next line with its CR LF; empty when the connection closed or
  // nothing came within the deadline.
  std::string ReadLine() {
    for (;;) {
      const size_t end = held_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = held_.substr(0, end + 2);
        held_.erase(0, end + 2);
        return line;
      }
      if (!Receive()) return {};
    }
  }
  // True when the node closes the connection within the deadline with
  // nothing more to read.
  bool ClosedWithoutReply() {
    if (!held_.empty()) return false;
    pollfd wait = {socket_.get(), POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return false;
    char byte = 0;
    return recv(socket_.get(), &byte, 1, 0) <= 0;
  }
  // True when nothing arrives (and the connection stays open) for `quiet`.
  bool StaysQuiet(std::chrono::milliseconds quiet) {
    if (!held_.empty()) return false;
    pollfd wait = {socket_.get(), POLLIN, 0};
    return poll(&wait, 1, static_cast<int>(quiet.count())) == 0;
  }

 private:
  bool Receive() {
    pollfd wait = {socket_.get(), POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return false;
    char chunk[4096];
    const ssize_t n = recv(socket_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    held_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  OwnedSocket socket_;
  std::string held_;
};

}  // namespace node_test
