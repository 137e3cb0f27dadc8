#include "base/KX_DnsCache.h"

#include <cstring>

#include "platform/clock.h"

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameHost(const std::string& stored, const char* wanted, size_t wanted_length) {
  if (stored.size() != wanted_length) return false;
  for (size_t i = 0; i < wanted_length; ++i) {
    if (FoldAscii(stored[i]) != FoldAscii(wanted[i])) return false;
  }
  return true;
}

bool Empty(const char* host) { return host == nullptr || host[0] == '\0'; }

}  // namespace

KX_DnsCache::KX_DnsCache() : KX_DnsCache(ResolveHost) {}

KX_DnsCache::KX_DnsCache(Resolver resolver) : resolver_(std::move(resolver)) {}

const KX_DnsCache::Entry* KX_DnsCache::Find(const char* host) const {
  const size_t length = std::strlen(host);
  for (const Entry& entry : entries_) {
    if (SameHost(entry.host, host, length)) return &entry;
  }
  return nullptr;
}

void KX_DnsCache::Add(const char* host, uint32_t ipv4, const Ipv6Address& ipv6, int result) {
  Entry entry;
  entry.host = host;
  entry.ipv4 = ipv4;
  entry.ipv6 = ipv6;
  entry.result = result;
  entry.added = GetTimeOfDay();
  entries_.push_back(std::move(entry));
}

int KX_DnsCache::Lookup(const char* host, uint32_t* ipv4, Ipv6Address* ipv6) {
  if (Empty(host)) return kResolveNoName;
  KX_LockGuard hold(lock_);
  const Entry* entry = Find(host);
  if (entry == nullptr) return kResolveNoName;
  if (ipv4) *ipv4 = entry->ipv4;
  if (ipv6) *ipv6 = entry->ipv6;
  return entry->result;
}

void KX_DnsCache::Insert(const char* host, uint32_t ipv4, const Ipv6Address& ipv6, int result) {
  if (Empty(host)) return;
  KX_LockGuard hold(lock_);
  if (Find(host) == nullptr) Add(host, ipv4, ipv6, result);
}

bool KX_DnsCache::Resolve(const char* host) {
  if (Empty(host)) return false;
  KX_LockGuard hold(lock_);
  if (Find(host) != nullptr) return true;
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  const int result = resolver_ ? resolver_(host, &ipv4, &ipv6) : kResolveFailed;
  Add(host, ipv4, ipv6, result);
  return true;
}
