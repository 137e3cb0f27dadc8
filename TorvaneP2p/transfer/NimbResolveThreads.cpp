#include "TorvaneP2p/transfer/NimbResolveThreads.h"

#include <sched.h>

#include <cstdio>

#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_DnsCache.h"
#include "platform/thread_messages.h"
#include "platform/threads.h"

namespace {

constexpr size_t kWorkerStack = kStack1MB;

class LibraryPort : public NimbCommandPort {
 public:
  int32_t Translate(const char* host, uint16_t port, bool ipv6, int64_t size, uint64_t word1, uint64_t word2,
                    const char* name, ztp2p::ZtHash3* quick, ztp2p::ZtHash3* total, int64_t* size_out,
                    const int32_t* stop, int seconds) override {
    return TZT2_TranslateSimpleNimbUlr2(host, port, ipv6 ? 1 : 0, size, word1, word2, name, quick, total, size_out,
                                        stop, seconds);
  }
  int32_t StartDownload(const char* host, uint16_t port, bool ipv6, int64_t size, const char* name,
                        const ztp2p::ZtHash3* quick, const ztp2p::ZtHash3* total, const int32_t* stop,
                        uint8_t* address16, uint16_t* transfer_port, int seconds) override {
    return TZT2_StartNimbDownload2(host, port, ipv6 ? 1 : 0, size, name, quick, total, stop, address16,
                                   transfer_port, seconds);
  }
  int32_t StartPrivateDownload(const char* host, uint16_t port, bool ipv6, int64_t size, const char* name,
                               const ztp2p::ZtHash3* quick, const ztp2p::ZtHash3* total,
                               const uint64_t login_words[4], const uint64_t transfer_key[4], int64_t user_value,
                               uint16_t* transfer_port, uint8_t* address16, const int32_t* stop,
                               int seconds) override {
    return TZT2_StartPrivateNimbDownload2(host, port, ipv6 ? 1 : 0, size, name, quick, total, login_words,
                                          transfer_key, user_value, transfer_port, address16, stop, seconds);
  }
};


}  // namespace

NimbCommandPort& LibraryNimbCommandPort() {
  static LibraryPort port;
  return port;
}

std::string NimbHostText(const std::string& host) { return host.substr(0, host.find('?')); }

std::string NimbDnsThread::AddressText(const std::string& host) const {
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  const int cached = cache_.Lookup(host.c_str(), &ipv4, &ipv6);
  char text[64];
  if ((cached == kResolvedIpv4 || cached == kResolvedBoth) && param_.ipv6 == 0) {
    // The line feed is part of the text the command-port client gets; its
    // dotted-address reader stops at white space.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u\n", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                  ipv4 & 0xFF);
    return text;
  }
  if ((cached == kResolvedIpv6 || cached == kResolvedBoth) && param_.ipv6 != 0) {
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(ipv6[2 * i]) << 8 | ipv6[2 * i + 1];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    return text;
  }
  return host;
}

bool NimbDnsThread::Resolve() {
  char host[ztp2p::kLinkHostBufferBytes] = {}, text1[ztp2p::kNimbText1BufferBytes] = {},
       text2[ztp2p::kNimbText2BufferBytes] = {}, name[ztp2p::kZtNameBufferBytes] = {};
  uint16_t port = 0;
  int64_t size = 0;
  uint64_t word1 = 0, word2 = 0;
  uint8_t link_ipv6 = 0, second = 0;
  if (ztp2p::SplitNimbLinkStd(param_.link.c_str(), host, &port, text1, text2, &size, &word1, &word2, name,
                              &link_ipv6, &second) < 0)
    return false;
  param_.command_port = port;
  if (StopWord(param_.stop) != 0) return false;
  // The link says over which family the node is reached; the client speaks
  // only its own. The link's family is handed back so that the caller can
  // say why.
  if ((link_ipv6 != 0) != (param_.ipv6 != 0)) {
    param_.ipv6 = link_ipv6;
    return false;
  }
  const std::string host_text = NimbHostText(host);
  if (StopWord(param_.stop) != 0) return false;
  param_.host = host_text;
  param_.host = AddressText(host_text);
  ztp2p::ZtHash3 quick{}, total{};
  int64_t value = 0;
  if (port_.Translate(param_.host.c_str(), port, link_ipv6 != 0, size, word1, word2, name, &quick, &total, &value,
                      &param_.stop, kNimbTranslateSeconds) < 0)
    return false;
  char zt_link[ztp2p::kZtLinkBufferBytes] = {};
  if (ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, zt_link, sizeof zt_link, true, true) <= 0)
    return false;
  param_.zt_link = zt_link;
  param_.ipv6 = link_ipv6;
  return true;
}

void NimbDnsThread::Run() {
  param_.thread_id = GetCurrentThreadId();
  param_.running.store(1);
  sched_yield();
  param_.success = Resolve() ? 1 : 0;
  param_.running.store(0, std::memory_order_release);
}

void NimbDownloadThread::Run() {
  param_.running.store(1);
  param_.started.store(1);
  const NimbDownloadParam& p = param_;
  uint16_t port = 0;
  uint8_t address[16] = {};
  if (p.private_mode != 0) {
    port_.StartPrivateDownload(p.host.c_str(), p.command_port, p.ipv6 != 0, p.size, p.name.c_str(), &p.quick,
                               &p.total, p.login_words.data(), p.transfer_key.data(), p.private_user_value, &port,
                               address, &p.stop, kNimbDownloadSeconds);
  } else {
    port_.StartDownload(p.host.c_str(), p.command_port, p.ipv6 != 0, p.size, p.name.c_str(), &p.quick, &p.total,
                        &p.stop, address, &port, kNimbDownloadSeconds);
  }
  // The announced port alone tells success: a failed conversation leaves it 0.
  std::copy(address, address + 16, param_.address.begin());
  param_.announced_port = port;
  param_.running.store(0, std::memory_order_release);
}

bool StartNimbDnsThread(PlatformThread& thread, NimbDnsParam& param, NimbCommandPort& port, KX_DnsCache& cache) {
  // Marked before the thread exists, so that a poll right after the start
  // cannot take a worker that has not run yet for one that has ended.
  param.running.store(1);
  if (thread.Start(kWorkerStack, [&param, &port, &cache] { NimbDnsThread(param, port, cache).Run(); })) return true;
  param.running.store(0);
  return false;
}

bool StartNimbDownloadThread(PlatformThread& thread, NimbDownloadParam& param, NimbCommandPort& port) {
  param.running.store(1);
  if (thread.Start(kWorkerStack, [&param, &port] { NimbDownloadThread(param, port).Run(); })) return true;
  param.running.store(0);
  return false;
}
