// The two short workers of a nimb download. A nimb link names a file of a
// serving node (host, command port, size, two hash words, name) but not the
// Zt hashes a transfer core needs:
//   NimbDnsThread       asks the node's command port for the file's hashes
//                       and makes the Zt link of the task;
//   NimbDownloadThread  asks the node to serve the file and returns the
//                       transfer port it announces, which the download
//                       thread adds as a seed.
// Each runs once on its own thread over a parameter record that the
// download thread owns and polls; the record outlives the thread (the
// download thread joins it). The command-port conversation is reached
// through NimbCommandPort, so the workers run in tests without a node.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "transfer_formats/zt_types.h"

class KX_DnsCache;
class PlatformThread;

// The seconds each worker gives its command-port conversation.
inline constexpr int kNimbTranslateSeconds = 18;
inline constexpr int kNimbDownloadSeconds = 30;

// The serving node's command port, as the transfer library's client speaks
// to it. Results: 0 or more when answered (see nimb_command_client.h),
// negative on every failure.
class NimbCommandPort {
 public:
  virtual ~NimbCommandPort() = default;
  virtual int32_t Translate(const char* host, uint16_t port, bool ipv6, int64_t size, uint64_t word1,
                            uint64_t word2, const char* name, ztp2p::ZtHash3* quick, ztp2p::ZtHash3* total,
                            int64_t* size_out, const int32_t* stop, int seconds) = 0;
  virtual int32_t StartDownload(const char* host, uint16_t port, bool ipv6, int64_t size, const char* name,
                                const ztp2p::ZtHash3* quick, const ztp2p::ZtHash3* total, const int32_t* stop,
                                uint8_t* address16, uint16_t* transfer_port, int seconds) = 0;
  virtual int32_t StartPrivateDownload(const char* host, uint16_t port, bool ipv6, int64_t size, const char* name,
                                       const ztp2p::ZtHash3* quick, const ztp2p::ZtHash3* total,
                                       const uint64_t login_words[4], const uint64_t transfer_key[4],
                                       int64_t user_value, uint16_t* transfer_port, uint8_t* address16,
                                       const int32_t* stop, int seconds) = 0;
};

// The transfer library's client (one object serves every thread).
NimbCommandPort& LibraryNimbCommandPort();

// The stop word is written by the download thread and read by the worker
// and the conversation it runs, always atomically (StopWord, SetStopWord:
// the library's client reads a plain int32_t with an atomic load).
// `running` is cleared (release) by the worker as its last write, so the
// outputs may be read once it reads 0 (acquire).
struct NimbDnsParam {
  std::atomic<uint8_t> running{0};
  uint8_t ipv6 = 0;  // in: the client runs IPv6; out: the link's flag once it was read
  uint8_t success = 0;
  uint16_t command_port = 0;
  int32_t stop = 0;
  uint32_t thread_id = 0;
  std::string link;     // in
  std::string host;     // out: the host text asked
  std::string zt_link;  // out
};

struct NimbDownloadParam {
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> started{0};
  uint8_t private_mode = 0;
  uint8_t ipv6 = 0;
  int32_t stop = 0;
  uint16_t command_port = 0;
  uint16_t announced_port = 0;        // out; 0 when none
  std::array<uint8_t, 16> address{};  // out: IPv6, or the IPv4 word in the core's form in the first 4 bytes
  std::string name;
  std::string host;  // empty when the link does not split
  ztp2p::ZtHash3 quick{};
  ztp2p::ZtHash3 total{};
  int64_t size = 0;
  int64_t private_user_value = -1;
  std::array<uint64_t, 4> login_words{};   // private mode: the login's second value
  std::array<uint64_t, 4> transfer_key{};  // private mode: the transfer key
};

inline int32_t StopWord(int32_t& stop) { return std::atomic_ref<int32_t>(stop).load(std::memory_order_relaxed); }
inline void SetStopWord(int32_t& stop) { std::atomic_ref<int32_t>(stop).store(1, std::memory_order_relaxed); }

// The host part of a nimb link's host text: cut at its first "?".
std::string NimbHostText(const std::string& host);

class NimbDnsThread {
 public:
  NimbDnsThread(NimbDnsParam& param, NimbCommandPort& port, KX_DnsCache& cache)
      : param_(param), port_(port), cache_(cache) {}
  void Run();

 private:
  bool Resolve();
  // The host text to ask: the cached address of the client's family, else
  // the name itself.
  std::string AddressText(const std::string& host) const;

  NimbDnsParam& param_;
  NimbCommandPort& port_;
  KX_DnsCache& cache_;
};

class NimbDownloadThread {
 public:
  NimbDownloadThread(NimbDownloadParam& param, NimbCommandPort& port) : param_(param), port_(port) {}
  void Run();

 private:
  NimbDownloadParam& param_;
  NimbCommandPort& port_;
};

// Thread entries: start the worker on `thread`; false when the thread could
// not be started (the record then says it is not running). The record, the
// port and the cache must outlive the thread.
bool StartNimbDnsThread(PlatformThread& thread, NimbDnsParam& param, NimbCommandPort& port, KX_DnsCache& cache);
bool StartNimbDownloadThread(PlatformThread& thread, NimbDownloadParam& param, NimbCommandPort& port);
