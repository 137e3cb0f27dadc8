#include "TRCmd/tests/test_node.h"

#include <atomic>

#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

#include "Nimbsvr/NimbServer.h"
#include "Nimbsvr/tests/node_test_files.h"
#include "base/JQUpnp.h"
#include "base/OwnedSocket.h"
#include "base/account_defaults.h"
#include "base/program_files.h"
#include "base/socket_helpers.h"

namespace {

namespace fs = std::filesystem;

// A port picked by another program between our check and the node's bind
// makes a start fail; a few fresh picks get past that.
constexpr int kStartAttempts = 5;
// Ports are picked below the range the system hands out for outgoing
// connections, so that no other test's connection takes the command port
// while the node restarts.
constexpr uint16_t kFirstPort = 20000;
constexpr uint16_t kPortCount = 12000;

// The port the system gives a socket bound to port 0, or 0.
uint16_t BindAnyPort(bool stream, const char* address) {
  OwnedSocket s(CreateSocketV4(stream));
  uint16_t port = 0;
  if (!s.valid() || !BindSocketV4(s.get(), address, 0) || !GetSockNameV4(s.get(), nullptr, &port)) return 0;
  return port;
}

// True when TCP and UDP sockets of both loopback addresses can take `port`.
bool CommandPortFree(uint16_t port) {
  for (bool stream : {true, false}) {
    OwnedSocket v4(CreateSocketV4(stream));
    OwnedSocket v6(CreateSocketV6(stream));
    if (!v4.valid() || !v6.valid() || !BindSocketV4(v4.get(), "127.0.0.1", port) ||
        !BindSocketV6(v6.get(), "::1", port))
      return false;
  }
  return true;
}

// True when the overlay core's IPv4 datagram socket can take `port`.
bool CorePortFree(uint16_t port) {
  OwnedSocket s(CreateSocketV4(false));
  return s.valid() && BindSocketV4(s.get(), port);
}

// A random port of the range that `is_free` accepts, or 0.
uint16_t PickPort(bool (*is_free)(uint16_t)) {
  static std::mt19937 random(std::random_device{}());
  for (int tries = 0; tries < kPortCount; ++tries) {
    const auto port = static_cast<uint16_t>(kFirstPort + random() % kPortCount);
    if (is_free(port)) return port;
  }
  return 0;
}

}  // namespace

uint16_t UnusedLoopbackPort() { return BindAnyPort(true, "127.0.0.1"); }

TestNode::TestNode() {
  JQUpnp::SetDiscoveryAllowed(false);
  home_ = fs::temp_directory_path() / ("trcmd_node_" + std::to_string(getpid()) + "_" +
                                       std::to_string(reinterpret_cast<uintptr_t>(this)));
  fs::remove_all(home_);
  fs::create_directories(home_ / program_files::kConfigFolder);
  fs::create_directories(home_ / program_files::kWallFolder);
  WriteAccountFile(home_, account_defaults::kAdminName, kAdminPassword);
}

TestNode::~TestNode() {
  Stop();
  std::error_code ignored;
  fs::remove_all(home_, ignored);
}

bool TestNode::Start(std::string& error) {
  Stop();
  const bool first_start = command_port_ == 0;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (first_start) command_port_ = PickPort(CommandPortFree);
    if (StartOnce(error)) return true;
  }
  return false;
}

bool TestNode::StartOnce(std::string& error) {
  const uint16_t core_port = PickPort(CorePortFree);
  if (command_port_ == 0 || core_port == 0) {
    error = "no free port";
    return false;
  }
  WriteSettings(core_port);
  auto node = std::make_unique<NimbServer>();
  // A status block of this node's own: a second server refuses a block held
  // by a live one, and tests run side by side.
  static std::atomic<int> nodes_made{0};
  node->SetStatusBlockName("Global\\TRCmdTestNode_" + std::to_string(getpid()) + "_" +
                           std::to_string(nodes_made++));
  char text[kServiceErrorBytes] = {};
  if (!node->NimbServiceStart(home_.string(), text, sizeof text)) {
    node->NimbServiceStop();
    error = std::string(text) + Log();
    return false;
  }
  node_ = std::move(node);
  return true;
}

void TestNode::Stop() {
  if (!node_) return;
  node_->NimbServiceStop();
  node_.reset();
}

void TestNode::WriteSettings(uint16_t core_port) const {
  std::ofstream(home_ / program_files::kServerIni)
      << "[Nimb_Service]\nZt_CmdServicePort=" << command_port_ << "\nZt_PrepareNimbFilesNum=" << kFileTableSize
      << "\n[Server_String_Para]\nFqdnFtpAddress=127.0.0.1\nFtpServerAddressIPV6=::1\n";
  std::ofstream(home_ / program_files::kCoreIni)
      << "[Torvane_p2p_program]\nTorvaneDefaultPortNum=" << core_port << "\nNetProtocol=4\nMaxPasvChannel=128\n";
}

int32_t TestNode::Sessions() const { return node_ ? node_->Sessions().current_sessions.load() : 0; }

std::string TestNode::Log() const {
  std::ifstream in(home_ / program_files::kNimbLog);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
