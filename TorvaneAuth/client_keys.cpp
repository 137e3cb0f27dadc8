#include "TorvaneAuth/client_keys.h"

#include <algorithm>

AddressKey AddressKeyOf(const Endpoint& peer) {
  AddressKey key;
  key.bytes[0] = peer.family;
  if (peer.IsV6()) {
    std::copy(peer.address, peer.address + 8, key.bytes + 1);
  } else {
    const uint32_t a = peer.Ipv4();
    for (int i = 0; i < 4; ++i) key.bytes[1 + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
  }
  return key;
}

std::string AccountKeyOf(std::string_view account) {
  std::string key(account);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string AddressAccountKey(const Endpoint& peer, std::string_view account) {
  const AddressKey address = AddressKeyOf(peer);
  return std::string(reinterpret_cast<const char*>(address.bytes), sizeof address.bytes) + AccountKeyOf(account);
}
