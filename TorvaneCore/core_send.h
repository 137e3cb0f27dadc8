// How the core puts its datagrams on the wire: socket addresses from a
// slot's address form, the two waiting sends of the receive threads and the
// host's send calls, and the retrying send of the command thread.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/compat.h"

// A destination in the form the slots keep it (see CoreSlotAddress).
struct CoreSendTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// From a slot address (16 bytes) and a port in host order.
CoreSendTarget MakeSendTarget(bool ipv6, const uint8_t* address16, uint16_t port);

// Waits up to `wait_ms` (0: only a poll) for the socket to become writable.
// When it does, or when the wait itself fails, sends the datagram and
// returns the socket's result (bytes sent or -1); when the wait runs out,
// returns 0 without sending.
int SendToIpv4(SOCKET socket, const uint8_t* bytes, int length, const sockaddr_in& to, uint32_t wait_ms);
int SendToIpv6(SOCKET socket, const uint8_t* bytes, int length, const sockaddr_in6& to, uint32_t wait_ms);
// Either of the two by the target's family.
int SendToTarget(SOCKET socket, const uint8_t* bytes, int length, const CoreSendTarget& to, uint32_t wait_ms);

// Sends; the length when the whole datagram went out. When the socket has no
// buffer space, waits up to 100 ms for it to become writable and tries again,
// three attempts in all, then 0 (also when the wait fails). Any other error
// gives -1.
int SendToWithRetry(SOCKET socket, const uint8_t* bytes, int length, const sockaddr* to, socklen_t to_length);
