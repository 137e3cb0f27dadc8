// Hellos: probing a range of addresses, and the answers and confirms by
// which two nodes learn of each other.
#pragma once

#include <cstdint>


class CoreEnv;

// Sends one hello to each address of a range; the number sent. The start
// address is a host-order u32 (IPv4) or 16 bytes (IPv6); `bytes` are packet
// bytes 3..6 (the node's four resource types).
uint32_t SendHelloIpv4(CoreEnv& env, uint32_t start, uint16_t count, uint64_t node_seed, const uint8_t bytes[4],
                       uint16_t port, uint64_t network_key);
uint32_t SendHelloIpv6(CoreEnv& env, const uint8_t* start16, uint16_t count, uint64_t node_seed,
                       const uint8_t bytes[4], uint16_t port, uint64_t network_key);

// The address after `address` in a probed IPv4 range (the last octet skips
// 255), and the same on the 16-bit groups of an IPv6 address.
uint32_t NextProbeIpv4(uint32_t address);
void NextProbeIpv6(uint8_t* address16);

// Receive-thread state codes while handling control packets.
inline constexpr uint32_t kStateHello = 2008;
inline constexpr uint32_t kStateLookup = 2018;
inline constexpr uint32_t kStateAnswerConfirm = 2028;
