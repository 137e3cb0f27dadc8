// Remembers the outcome of every host name it resolves, failures included, so
// that a program asks the resolver at most once per name for its whole run.
// Names match without regard to the case of ASCII letters. Every operation
// runs under one lock, the resolution of a new name too, so a name is never
// resolved twice even when two threads ask for it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/KX_Lock.h"
#include "base/host_resolution.h"

class KX_DnsCache {
 public:
  // The resolver the cache asks (ResolveHost unless a test gives another).
  using Resolver = std::function<int(const char* host, uint32_t* ipv4, Ipv6Address* ipv6)>;

  KX_DnsCache();
  explicit KX_DnsCache(Resolver resolver);
  KX_DnsCache(const KX_DnsCache&) = delete;
  KX_DnsCache& operator=(const KX_DnsCache&) = delete;
  virtual ~KX_DnsCache() = default;

  // The stored result code, or -1 when the name is empty or not cached; the
  // optional outputs are written only when found.
  int Lookup(const char* host, uint32_t* ipv4, Ipv6Address* ipv6);
  // Adds an entry stamped with the current time unless the name is empty or
  // cached already.
  void Insert(const char* host, uint32_t ipv4, const Ipv6Address& ipv6, int result);
  // False for an empty name; otherwise makes sure the name has an entry,
  // whatever the resolution gave, and returns true.
  bool Resolve(const char* host);

 private:
  struct Entry {
    std::string host;
    Ipv6Address ipv6{};
    uint32_t ipv4 = 0;
    int32_t result = 0;
    int64_t added = 0;  // seconds since 1970
  };

  const Entry* Find(const char* host) const;
  void Add(const char* host, uint32_t ipv4, const Ipv6Address& ipv6, int result);

  Resolver resolver_;
  std::vector<Entry> entries_;
  KX_Lock lock_;
};
