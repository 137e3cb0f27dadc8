#include "TRCmd/tests/scripted_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>

#include "base/alog_credential.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"

namespace {

constexpr int kPollMs = 20;

std::string VerbOf(const std::string& line) {
  std::string verb = line.substr(0, 4);
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

std::string ArgumentOf(const std::string& line) { return line.size() > 5 ? line.substr(5) : std::string(); }

}  // namespace

ScriptedNode::ScriptedNode(Options options) : options_(std::move(options)) {}

ScriptedNode::~ScriptedNode() { Stop(); }

bool ScriptedNode::Start() {
  const SOCKET s = options_.ipv6 ? CreateSocketV6(true) : CreateSocketV4(true);
  if (s == INVALID_SOCKET) return false;
  listener_.Reset(s);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const bool bound = options_.ipv6 ? BindSocketV6(s, "::1", options_.port) : BindSocketV4(s, "127.0.0.1", options_.port);
  if (!bound || listen(s, 4) != 0) return false;
  if (options_.ipv6) {
    uint8_t address[16];
    GetSockNameV6(s, address, &port_);
  } else {
    GetSockNameV4(s, nullptr, &port_);
  }
  stop_ = false;
  return thread_.Start(kStack1MB, [this] { Run(); });
}

void ScriptedNode::Stop() {
  stop_ = true;
  thread_.Join();
  listener_.Reset();
}

void ScriptedNode::SetReply(const std::string& verb, const std::string& reply) {
  std::lock_guard<std::mutex> hold(lock_);
  replies_[verb] = reply;
}

std::vector<std::string> ScriptedNode::ReceivedLines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

int ScriptedNode::CountReceived(const std::string& line) const {
  std::lock_guard<std::mutex> hold(lock_);
  int count = 0;
  for (const std::string& got : received_) count += got == line ? 1 : 0;
  return count;
}

void ScriptedNode::Run() {
  while (!stop_) {
    pollfd wait{listener_.get(), POLLIN, 0};
    if (poll(&wait, 1, kPollMs) <= 0) continue;
    OwnedSocket client(accept(listener_.get(), nullptr, nullptr));
    if (!client.valid()) continue;
    ++connections_;
    connected_ = true;
    Serve(client);
    connected_ = false;
  }
}

void ScriptedNode::Serve(OwnedSocket& client) {
  const int64_t token = GetTimeOfDay();
  char greeting[128];
  std::snprintf(greeting, sizeof(greeting), "218 2 47118802 %lld 150 0 1 0 0 0 0 *Nimb server ready!",
                static_cast<long long>(token));
  if (!Reply(client, greeting)) return;
  user_.clear();
  admin_ = false;
  drop_ = false;
  int64_t latest_line = GetTimeOfDay();
  std::string pending;
  while (!stop_ && !drop_) {
    if (GetTimeOfDay() - latest_line > options_.silence_limit_seconds) {
      ++silence_closes_;
      return;
    }
    pollfd wait{client.get(), POLLIN, 0};
    if (poll(&wait, 1, kPollMs) <= 0) continue;
    char bytes[4096];
    const ssize_t got = recv(client.get(), bytes, sizeof(bytes), 0);
    if (got <= 0) return;
    pending.append(bytes, static_cast<size_t>(got));
    for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      latest_line = GetTimeOfDay();
      {
        std::lock_guard<std::mutex> hold(lock_);
        received_.push_back(line);
      }
      if (!Handle(line, client)) return;
    }
  }
}

bool ScriptedNode::Handle(const std::string& line, OwnedSocket& client) {
  if (silent_) return true;
  const std::string verb = VerbOf(line);
  const std::string argument = ArgumentOf(line);
  if (verb == "USER") {
    user_ = argument;
    return Reply(client, "200 Username OK , please enter password");
  }
  if (verb == "PASS") {
    if (user_.empty()) return false;
    if (!user_.empty() && user_[0] == '$') {
      if (user_ != options_.admin_name || argument != options_.admin_password) {
        Reply(client, "500 Login failed!");
        return false;
      }
      admin_ = true;
      return Reply(client, "230 Login as administrator!");
    }
    return Reply(client, "230 Login as guest!");
  }
  if (verb == "ALOG") {
    AlogLoginLine login;
    std::string user;
    std::string password;
    if (!AlogLoginLine::Decode(argument, login) || !DecodeAlogCredential(login.user_field, user, login.time) ||
        !DecodeAlogCredential(login.password_field, password, login.time)) {
      return false;
    }
    if (user != options_.admin_name || password != options_.admin_password) {
      Reply(client, "550 Login failed!");
      return false;
    }
    admin_ = true;
    return Reply(client, "235 0 1 -2 0 150 0");
  }
  if (verb == "NOOP") return admin_ && Reply(client, "200 Command ok!");
  if (verb == "QUIT") return false;
  std::string scripted;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = replies_.find(verb);
    if (found != replies_.end()) scripted = found->second;
  }
  return Reply(client, scripted.empty() ? "550 Unknown error!" : scripted);
}

bool ScriptedNode::Reply(OwnedSocket& client, const std::string& line) {
  const std::string wire = line + "\r\n";
  return send(client.get(), wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}
