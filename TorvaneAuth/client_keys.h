// How the authentication server counts clients by who holds them: an
// address key for the address a holder has, an account key for the account.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/endpoint.h"

// The part of a client's address that one holder has: the IPv4 address, or
// the /64 prefix of an IPv6 address (a host gets a whole /64 for free).
struct AddressKey {
  uint8_t bytes[9] = {};
  bool operator==(const AddressKey& other) const = default;
};
// The hash of a lookup key that is an array of bytes named `bytes`.
struct KeyBytesHash {
  template <typename Key>
  size_t operator()(const Key& key) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
  }
};
AddressKey AddressKeyOf(const Endpoint& peer);

// The account as counted: ASCII letters folded, as many databases compare
// names without case.
std::string AccountKeyOf(std::string_view account);

// One account from one address: the address key's bytes and the account
// key.
std::string AddressAccountKey(const Endpoint& peer, std::string_view account);
