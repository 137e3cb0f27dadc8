// The authentication server under many clients that log in and out over UDP
// as fast as they are answered: logins per second and the 99th percentile
// of a login's time (hello sent to login reply received), against the
// embedded SQLite database and against a PostgreSQL server started for the
// run. As the ceiling, what one login costs the database, the login
// statement and the session's logout statement, is run directly through the
// database's own C library (libsqlite3, libpq), prepared once, by as many
// threads as the server has SQL workers, in the same run.
//
//   auth_logins [seconds=30] [clients=1000] [workers=8] [sqlite|postgres|both] [settle=0]
//
// Each client logs in with the shipped login statement (MD5 login type) as
// one of 1,000 users, acknowledges the reply, sends EXIT and starts again
// from a new address of 127.0.0.0/8. The server frees a closed slot within
// 800 ms, so its table holds 60,000: at 25,000 sessions a second those that
// ended in the last 800 ms fill a third of it. A refusal (a full table)
// counts as refused and its client starts again. The logout statement runs
// for every session, as in real use. Besides the rate and the 99th
// percentile of a login, the report gives the median and 99th percentile of
// each exchange of a session, the most statements that waited for the
// database at once, and the process's resident memory before the clients
// started, at most while they ran, once every logout had been written and,
// when `settle` is given, that many seconds later with the server idle (the
// tables of spent hello replies are kept for two minute-long periods).
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <memory>
#include <netinet/in.h>
#include <sqlite3.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TorvaneAuth/AuthServer.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "TorvaneAuth/auth_database.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "TorvaneAuth/tests/test_databases.h"
#include "base/OwnedSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using auth_test::ClientSession;

constexpr int kUsers = 1000;
constexpr int kClientThreads = 2;
constexpr auto kGiveUp = std::chrono::seconds(3);
constexpr double kDirectSeconds = 5;

std::string UserName(int i) { return "bench" + std::to_string(i); }
std::string UserPassword(int i) { return "pw" + std::to_string(i); }
double MsSince(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// ---- The clients ------------------------------------------------------------------

struct Results {
  uint64_t logins = 0;
  uint64_t refused = 0;
  uint64_t timeouts = 0;
  std::vector<double> login_ms;
  // The login's parts: hello to its reply, login request to its reply, and
  // the session's end, EXIT to its acknowledgement.
  std::vector<double> hello_ms;
  std::vector<double> request_ms;
  std::vector<double> exit_ms;
};

// What the clients of one socket send, gathered while a batch of datagrams
// is handled and sent together: each datagram leaves from its client's own
// address.
class Outbox {
 public:
  static constexpr size_t kMost = 64;

  Outbox(int fd, uint16_t server_port) : fd_(fd) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }

  void Add(uint32_t from, const std::vector<uint8_t>& datagram) {
    if (count_ == kMost) Flush();
    Entry& e = entries_[count_++];
    e.bytes = datagram;
    e.control = {};
    cmsghdr* header = reinterpret_cast<cmsghdr*>(e.control.data());
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }

  void Flush() {
    mmsghdr messages[kMost]{};
    iovec parts[kMost];
    for (size_t i = 0; i < count_; ++i) {
      parts[i] = {entries_[i].bytes.data(), entries_[i].bytes.size()};
      msghdr& m = messages[i].msg_hdr;
      m.msg_name = &server_;
      m.msg_namelen = sizeof server_;
      m.msg_iov = &parts[i];
      m.msg_iovlen = 1;
      m.msg_control = entries_[i].control.data();
      m.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    }
    // A datagram that cannot go (a full buffer) is lost as on a network;
    // its client's session times out and starts again.
    for (size_t sent = 0; sent < count_;) {
      const int n = sendmmsg(fd_, messages + sent, static_cast<unsigned>(count_ - sent), 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    count_ = 0;
  }

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control;
  };
  int fd_;
  sockaddr_in server_{};
  std::array<Entry, kMost> entries_;
  size_t count_ = 0;
};

class Client {
 public:
  enum class Phase { kHello, kLogin, kExit };

  explicit Client(Outbox* out) : out_(out) {}

  // Starts a new session from a new address.
  void Begin(uint32_t address, int user) {
    address_ = address;
    session_ = ClientSession{};
    session_.nonce = address * 2654435761u;
    session_.client_value = address ^ 0x5EED0000u;
    session_.sequence = address & 0x7fff;
    user_ = user;
    phase_ = Phase::kHello;
    started_ = Clock::now();
    out_->Add(address_, session_.Hello());
  }

  uint32_t address() const { return address_; }
  Clock::time_point started() const { return started_; }

  // Handles one datagram sent to this client; true when the session is over
  // (done or refused).
  bool Step(std::span<const uint8_t> datagram, Results* results) {
    AuthPacket packet;
    if (!CheckAuthPacket(datagram, &packet)) return false;
    // A refusal (a full server) ends the try; the client starts again.
    if (packet.Type() == AuthPacketType::kClose && phase_ != Phase::kExit) {
      ++results->refused;
      return true;
    }
    switch (phase_) {
      case Phase::kHello:
        if (!session_.TakeHelloReply(datagram)) return false;
        phase_ = Phase::kLogin;
        results->hello_ms.push_back(MsSince(started_));
        phase_started_ = Clock::now();
        out_->Add(address_, session_.Login(UserName(user_), UserPassword(user_)));
        return false;
      case Phase::kLogin: {
        if (packet.Type() != AuthPacketType::kData) return false;  // the acknowledgement
        const std::string reply = session_.ReplyText(datagram);
        out_->Add(address_, session_.Signal(AuthPacketType::kAck));
        if (!reply.starts_with("220 ")) {
          ++results->refused;
          return true;
        }
        ++results->logins;
        results->login_ms.push_back(MsSince(started_));
        results->request_ms.push_back(MsSince(phase_started_));
        phase_ = Phase::kExit;
        phase_started_ = Clock::now();
        out_->Add(address_, session_.Request("EXIT"));
        return false;
      }
      case Phase::kExit:
        if (packet.Type() != AuthPacketType::kAck) return false;
        results->exit_ms.push_back(MsSince(phase_started_));
        return true;
    }
    return false;
  }

 private:
  Outbox* out_;
  uint32_t address_ = 0;
  ClientSession session_;
  int user_ = 0;
  Phase phase_ = Phase::kHello;
  Clock::time_point started_;
  Clock::time_point phase_started_;
};

// One thread's clients, run until `until`. Addresses 127.1.0.0 and up, each
// thread its own range, each new session the next one. Every 64 clients
// share one socket bound to every address: a datagram leaves from its
// client's address, and an arriving one finds its client by the address it
// was sent to. So the load costs the machine the datagrams alone, not a
// socket's making and closing for every session; and the replies to 64
// clients fit a socket's default receive buffer.
Results RunClients(int count, int thread_index, uint16_t port, Clock::time_point until) {
  constexpr int kClientsPerSocket = 64;
  Results results;
  const int epoll = epoll_create1(0);
  std::vector<OwnedSocket> sockets;
  std::vector<std::unique_ptr<Outbox>> outboxes;
  for (int first = 0; first < count; first += kClientsPerSocket) {
    OwnedSocket s(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(sockets.size());
    if (!s.valid() || setsockopt(s.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        epoll_ctl(epoll, EPOLL_CTL_ADD, s.get(), &event) != 0) {
      std::fprintf(stderr, "cannot make the clients' sockets\n");
      std::exit(1);
    }
    outboxes.push_back(std::make_unique<Outbox>(s.get(), port));
    sockets.push_back(std::move(s));
  }
  std::vector<Client> clients;
  clients.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) clients.emplace_back(outboxes[static_cast<size_t>(i / kClientsPerSocket)].get());
  constexpr uint32_t kAddresses = 0xFFFF0u;
  const uint32_t first_address = 0x7F010000u + static_cast<uint32_t>(thread_index) * 0x100000u;
  std::vector<int32_t> owner(kAddresses + 1, -1);  // client of each address, by its offset
  uint32_t next_address = 0;
  int next_user = thread_index * 7;
  const auto begin = [&](int i) {
    Client& client = clients[static_cast<size_t>(i)];
    if (client.address() != 0) owner[client.address() - first_address] = -1;
    for (;;) {
      const uint32_t offset = 1 + (next_address++ % kAddresses);
      const uint32_t address = first_address + offset;
      if ((address & 0xff) == 0 || (address & 0xff) == 0xff || owner[offset] >= 0) continue;
      owner[offset] = i;
      client.Begin(address, next_user++ % kUsers);
      return;
    }
  };
  const auto flush = [&] {
    for (auto& out : outboxes) out->Flush();
  };
  for (int i = 0; i < count; ++i) begin(i);
  flush();

  constexpr size_t kBatch = 64;
  std::vector<std::array<uint8_t, 2048>> buffers(kBatch);
  std::vector<std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))>> controls(kBatch);
  std::vector<iovec> parts(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  std::vector<epoll_event> events(sockets.size());
  // Reads what waits on socket `s`, a batch at a time.
  const auto read = [&](int s) {
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        parts[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = controls[i].size();
      }
      const int ready = recvmmsg(s, messages.data(), kBatch, 0, nullptr);
      for (int m = 0; m < ready; ++m) {
        msghdr& h = messages[static_cast<size_t>(m)].msg_hdr;
        uint32_t to = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            to = ntohl(info.ipi_addr.s_addr);
          }
        }
        // Late datagrams of ended sessions find no client.
        if (to <= first_address || to - first_address > kAddresses) continue;
        const int32_t i = owner[to - first_address];
        if (i < 0) continue;
        const std::span<const uint8_t> datagram(buffers[static_cast<size_t>(m)].data(),
                                                messages[static_cast<size_t>(m)].msg_len);
        if (clients[static_cast<size_t>(i)].Step(datagram, &results)) begin(i);
      }
      if (ready < static_cast<int>(kBatch)) return;
    }
  };
  auto next_sweep = Clock::now() + std::chrono::milliseconds(200);
  while (Clock::now() < until) {
    const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < ready; ++e) read(sockets[events[static_cast<size_t>(e)].data.u32].get());
    if (Clock::now() >= next_sweep) {
      next_sweep = Clock::now() + std::chrono::milliseconds(200);
      for (int i = 0; i < count; ++i) {
        if (Clock::now() - clients[static_cast<size_t>(i)].started() > kGiveUp) {
          ++results.timeouts;
          begin(i);
        }
      }
    }
    flush();
  }
  close(epoll);
  return results;
}

// ---- The server ---------------------------------------------------------------------

uint16_t FreeUdpPort() {
  OwnedSocket s(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

void SetKey(std::string* ini, const std::string& key, const std::string& value) {
  const size_t at = ini->find("\n" + key + "=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "the sample settings have no %s\n", key.c_str());
    std::exit(1);
  }
  ini->replace(at + 1, ini->find('\n', at + 1) - at - 1, key + "=" + value);
}

// The bench users, 50 to a statement (a statement is at most 8,000
// characters).
bool AddUsers(KX_SqlBase& db, std::string* why) {
  constexpr int kPerStatement = 50;
  for (int first = 0; first < kUsers; first += kPerStatement) {
    std::string insert = "INSERT INTO auth_users (userid, username, password_md5, groupid) VALUES ";
    for (int i = first; i < std::min(kUsers, first + kPerStatement); ++i) {
      if (i > first) insert += ",";
      insert += "(";
      insert += std::to_string(1000 + i) + ",'" + UserName(i) + "','" + Md5Hex(UserPassword(i), true) + "',1)";
    }
    if (!db.ExecDirect(insert, {})) {
      *why = "cannot add the bench users: " + db.LastError();
      return false;
    }
  }
  return true;
}

// The q-th quantile (0..1) of `values` (reordered); 0 when empty.
double Quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(static_cast<double>(values.size()) * q));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

struct Figures {
  double logins_per_second = 0;
  double p99_ms = 0;
  std::string parts;  // median and 99th percentile of each part of a session
  uint64_t refused = 0;
  uint64_t timeouts = 0;
  double drain_seconds = 0;  // after the clients stopped, until every logout had run
  // Statements waiting at most, and the process's resident memory before the
  // clients started, at most while they ran, and once the queues had drained.
  size_t most_queued = 0;
  double rss_before_mb = 0;
  double rss_most_mb = 0;
  double rss_after_mb = 0;
  // Of that, the bench's own records of the logins' times, held to the end.
  double records_mb = 0;
  double rss_settled_mb = 0;
};

// The process's resident memory now, in MB.
double ResidentMb() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long pages = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &pages, &resident);
  std::fclose(file);
  return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

// `dsn` empty: the embedded SQLite default.
bool RunServer(const std::string& dsn, int seconds, int clients, int workers, int settle, Figures* out,
               std::string* why) {
  auth_test::TempFolder home("auth_logins_bench");
  const uint16_t port = FreeUdpPort();
  std::string ini = auth_test::ReadFile(std::string(TORVANEAUTH_SAMPLES_DIR) + "/Config/torvaneauth.ini");
  SetKey(&ini, "Auth_ServicePort", std::to_string(port));
  SetKey(&ini, "Auth_MaxOnlineUser", "60000");
  SetKey(&ini, "Auth_SqlThreadNum", std::to_string(workers));
  if (!dsn.empty()) SetKey(&ini, "Sql_DriverDsn", dsn);
  auth_test::WriteFile(home.path() / "Config/torvaneauth.ini", ini);
  AuthServer server;
  if (!PrepareServiceHome(home.Home(), server.SampleFiles(), why)) return false;
  server.Context().status_block_name = "Global\\TorvaneAuthBench_" + std::to_string(getpid());
  if (!dsn.empty()) {
    KX_SqlBase db;
    if (!db.DriverConnect(dsn.c_str(), 0)) {
      *why = "cannot connect: " + db.LastError();
      return false;
    }
    db.ExecDirect("DROP TABLE IF EXISTS auth_users", {});
    if (!RunSqlScript(db, auth_test::ShippedSchema(), why) || !AddUsers(db, why)) return false;
  }
  if (!server.Aio_StartNow(home.Home(), why)) return false;
  if (dsn.empty()) {
    KX_SqlBase db;
    if (!db.DriverConnect(server.Context().config.driver_dsn.c_str(), 0) || !AddUsers(db, why)) return false;
  }

  const auto queued = [&] {
    size_t total = 0;
    for (int32_t w = 0; w < server.Context().worker_count; ++w) total += server.Context().workers[w].QueueLength();
    return total;
  };
  out->rss_before_mb = ResidentMb();
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching.load()) {
      out->most_queued = std::max(out->most_queued, queued());
      out->rss_most_mb = std::max(out->rss_most_mb, ResidentMb());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<Results> results(kClientThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    const int count = clients / kClientThreads + (t < clients % kClientThreads ? 1 : 0);
    threads.emplace_back([&, t, count] { results[static_cast<size_t>(t)] = RunClients(count, t, port, until); });
  }
  for (std::thread& thread : threads) thread.join();
  // A login is done once its logout statement has run too: the time counts
  // until the workers' queues are empty.
  const auto clients_done = Clock::now();
  while (queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  out->drain_seconds = std::chrono::duration<double>(Clock::now() - clients_done).count();
  watching = false;
  watcher.join();
  out->rss_after_mb = ResidentMb();
  for (const Results& r : results) {
    for (const std::vector<double>* v : {&r.login_ms, &r.hello_ms, &r.request_ms, &r.exit_ms}) {
      out->records_mb += static_cast<double>(v->capacity() * sizeof(double)) / 1048576.0;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (settle > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    out->rss_settled_mb = ResidentMb();
  }
  server.Aio_StopNow();

  std::vector<double> all, hello, request, exit;
  for (const Results& r : results) {
    out->refused += r.refused;
    out->timeouts += r.timeouts;
    all.insert(all.end(), r.login_ms.begin(), r.login_ms.end());
    hello.insert(hello.end(), r.hello_ms.begin(), r.hello_ms.end());
    request.insert(request.end(), r.request_ms.begin(), r.request_ms.end());
    exit.insert(exit.end(), r.exit_ms.begin(), r.exit_ms.end());
  }
  out->logins_per_second = static_cast<double>(all.size()) / elapsed;
  out->p99_ms = Quantile(all, 0.99);
  char parts[256];
  std::snprintf(parts, sizeof parts, "median / p99 ms: login %.1f / %.1f (hello to its reply %.1f / %.1f, login request to its reply "
                "%.1f / %.1f); EXIT to its acknowledgement %.1f / %.1f",
                Quantile(all, 0.5), out->p99_ms, Quantile(hello, 0.5), Quantile(hello, 0.99), Quantile(request, 0.5),
                Quantile(request, 0.99), Quantile(exit, 0.5), Quantile(exit, 0.99));
  out->parts = parts;
  return true;
}

// ---- The ceiling: the login statement through the database's own library ----------------------

const char* kLoginSelect =
    "SELECT userid, attribute, credit, groupid, download, upload, jfile FROM auth_users "
    "WHERE username = %s AND password_md5 = %s";

std::string LoginSelect(const char* first, const char* second) {
  char text[512];
  std::snprintf(text, sizeof text, kLoginSelect, first, second);
  return text;
}

// The logout statement of the shipped settings, as each session ends.
const char* kLogoutUpdate =
    "UPDATE auth_users SET download = download + %s, upload = upload + %s, logouts = logouts + 1, "
    "online_seconds = online_seconds + %s, last_ip = %s WHERE userid = %s";

std::string LogoutUpdate(const char* download, const char* upload, const char* seconds, const char* address,
                         const char* user_id) {
  char text[512];
  std::snprintf(text, sizeof text, kLogoutUpdate, download, upload, seconds, address, user_id);
  return text;
}

// Runs `one` (thread index, iteration; true on a found row) on `threads`
// threads for kDirectSeconds; rows found per second.
template <typename PerThread>
double RunDirect(int threads, PerThread make) {
  std::atomic<uint64_t> found{0};
  std::atomic<bool> failed{false};
  const auto until = Clock::now() + std::chrono::duration<double>(kDirectSeconds);
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto one = make();
      uint64_t mine = 0;
      for (int i = t * 13; Clock::now() < until; ++i) {
        if (one(i % kUsers)) {
          ++mine;
        } else {
          failed = true;
          break;
        }
      }
      found += mine;
    });
  }
  for (std::thread& thread : pool) thread.join();
  if (failed) std::fprintf(stderr, "warning: a direct login statement found no row or failed\n");
  return static_cast<double>(found.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

double DirectSqlite(const std::string& file, int threads) {
  return RunDirect(threads, [file] {
    struct Runner {
      sqlite3* db = nullptr;
      sqlite3_stmt* statement = nullptr;
      sqlite3_stmt* logout = nullptr;
      explicit Runner(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 10000);
        // As the server's connection string has it.
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, LoginSelect("?", "?").c_str(), -1, &statement, nullptr);
        sqlite3_prepare_v2(db, LogoutUpdate("?", "?", "?", "?", "?").c_str(), -1, &logout, nullptr);
      }
      Runner(Runner&& other) noexcept : db(std::exchange(other.db, nullptr)),
                                        statement(std::exchange(other.statement, nullptr)),
                                        logout(std::exchange(other.logout, nullptr)) {}
      ~Runner() {
        sqlite3_finalize(statement);
        sqlite3_finalize(logout);
        sqlite3_close(db);
      }
      // The login's SELECT, then its session's logout UPDATE.
      bool operator()(int user) {
        const std::string name = UserName(user);
        const std::string digest = Md5Hex(UserPassword(user), true);
        sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, digest.c_str(), -1, SQLITE_TRANSIENT);
        const bool row = sqlite3_step(statement) == SQLITE_ROW;
        const int64_t user_id = row ? sqlite3_column_int64(statement, 0) : 0;
        sqlite3_reset(statement);
        if (!row) return false;
        sqlite3_bind_int64(logout, 1, 0);
        sqlite3_bind_int64(logout, 2, 0);
        sqlite3_bind_int64(logout, 3, 1);
        sqlite3_bind_text(logout, 4, "127.1.0.1", -1, SQLITE_STATIC);
        sqlite3_bind_int64(logout, 5, user_id);
        const bool updated = sqlite3_step(logout) == SQLITE_DONE;
        sqlite3_reset(logout);
        return updated;
      }
    };
    return Runner(file);
  });
}

double DirectPostgres(const std::string& conninfo, int threads) {
  return RunDirect(threads, [conninfo] {
    struct Runner {
      PGconn* db = nullptr;
      explicit Runner(const std::string& info) {
        db = PQconnectdb(info.c_str());
        PQclear(PQprepare(db, "login", LoginSelect("$1", "$2").c_str(), 2, nullptr));
        PQclear(PQprepare(db, "logout", LogoutUpdate("$1", "$2", "$3", "$4", "$5").c_str(), 5, nullptr));
      }
      Runner(Runner&& other) noexcept : db(std::exchange(other.db, nullptr)) {}
      ~Runner() {
        if (db != nullptr) PQfinish(db);
      }
      bool operator()(int user) {
        const std::string name = UserName(user);
        const std::string digest = Md5Hex(UserPassword(user), true);
        const char* values[2] = {name.c_str(), digest.c_str()};
        PGresult* result = PQexecPrepared(db, "login", 2, values, nullptr, nullptr, 0);
        const bool row = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
        const std::string user_id = row ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        if (!row) return false;
        const char* logout_values[5] = {"0", "0", "1", "127.1.0.1", user_id.c_str()};
        result = PQexecPrepared(db, "logout", 5, logout_values, nullptr, nullptr, 0);
        const bool updated = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return updated;
      }
    };
    return Runner(conninfo);
  });
}

// "Servername=...;Port=...;Uid=..." of the test server, as libpq's words.
std::string PostgresConninfo(const std::string& dsn) {
  return "host=" + ConnectionValue(dsn, "Servername") + " port=" + ConnectionValue(dsn, "Port") +
         " dbname=" + ConnectionValue(dsn, "Database") + " user=" + ConnectionValue(dsn, "Uid");
}

void Report(const char* name, const Figures& figures, double direct) {
  std::printf("%-10s %10.0f logins/s  p99 %7.2f ms  refused %llu  timed out %llu  logouts drained in %.1f s"
              "  | direct %10.0f logins/s (SELECT + UPDATE)  -> %5.1f%% of direct\n",
              name, figures.logins_per_second, figures.p99_ms, static_cast<unsigned long long>(figures.refused),
              static_cast<unsigned long long>(figures.timeouts), figures.drain_seconds, direct,
              direct > 0 ? 100.0 * figures.logins_per_second / direct : 0.0);
  std::printf("%-10s %s\n", "", figures.parts.c_str());
  std::printf("%-10s statements waiting at most %zu; resident memory %.0f MB before, at most %.0f MB, %.0f MB once "
              "drained, of which the bench's records %.0f MB\n",
              "", figures.most_queued, figures.rss_before_mb, figures.rss_most_mb, figures.rss_after_mb,
              figures.records_mb);
  if (figures.rss_settled_mb > 0) {
    std::printf("%-10s resident memory after the idle wait: %.0f MB\n", "", figures.rss_settled_mb);
  }
  std::fflush(stdout);
}

void RaiseFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string which = argc > 4 ? argv[4] : "both";
  const int settle = argc > 5 ? std::atoi(argv[5]) : 0;
  RaiseFileLimit();
  std::printf("%d clients for %d s, %d SQL workers, %d users; direct runs %d threads for %.0f s\n", clients, seconds,
              workers, kUsers, workers, kDirectSeconds);
  std::string why;
  int status = 0;
  if (which == "sqlite" || which == "both") {
    Figures figures;
    auth_test::TempFolder folder("auth_logins_direct");
    if (!RunServer("", seconds, clients, workers, settle, &figures, &why)) {
      std::fprintf(stderr, "SQLite run failed: %s\n", why.c_str());
      status = 1;
    } else {
      // The server's file is gone with its home; the ceiling gets a copy made
      // the same way.
      const std::string file = (folder.path() / "direct.db").string();
      KX_SqlBase db;
      if (!db.DriverConnect(("Driver=SQLite3;Database=" + file + ";JournalMode=WAL").c_str(), 0) ||
          !RunSqlScript(db, auth_test::ShippedSchema(), &why) || !AddUsers(db, &why)) {
        std::fprintf(stderr, "the direct SQLite database: %s\n", why.c_str());
        status = 1;
      }
      db.Disconnect();
      Report("SQLite", figures, DirectSqlite(file, workers));
    }
  }
  if (which == "postgres" || which == "both") {
    const std::string dsn = auth_test::PostgresConnection(&why);
    Figures figures;
    if (dsn.empty() || !RunServer(dsn, seconds, clients, workers, settle, &figures, &why)) {
      std::fprintf(stderr, "PostgreSQL run failed: %s\n", why.c_str());
      status = 1;
    } else {
      Report("PostgreSQL", figures, DirectPostgres(PostgresConninfo(dsn), workers));
    }
  }
  return status;
}
