// Socket helpers: the one way the programs make, bind, connect, wait on,
// name, tune and use sockets, with a few fixed result codes.
//
// Addresses: IPv4 as a u32 with the first octet in the most significant byte
// (host order), IPv6 as its 16 bytes in network order, ports in host order.
//
// Data results: n > 0 bytes moved; 0 the call would block; -3 nothing moved
// (send) or the peer closed (receive); -1 any other error.
// Host look-up results: 4 IPv4 only, 6 IPv6 only, 10 both, 0 neither,
// -1 no host text, -2 the look-up failed.
#pragma once

#include <cstdint>

#include "base/host_resolution.h"
#include "platform/compat.h"

inline constexpr int kSocketWouldBlock = 0;
inline constexpr int kSocketNothingMoved = -3;
inline constexpr int kSocketError = -1;

inline constexpr int kResolveIpv4Only = 4;
inline constexpr int kResolveIpv6Only = 6;
inline constexpr int kResolveBoth = 10;
inline constexpr int kResolveNeither = 0;
inline constexpr int kResolveNoHost = -1;
// kResolveFailed (-2): the one of host_resolution.h.

// The socket layer offers version 2.2 only. Each successful start is paired
// with one stop; a stop without a start fails with -1.
bool StartWinsock();
// Asks for version major.minor; major 0 asks for 2.2. Any other version than
// 2.2 is not granted: false, and nothing stays started.
bool StartWinsock(int major, int minor);
int StopWinsock();

// A new socket (stream or datagram, protocol 0); INVALID_SOCKET on failure.
// An IPv6 socket carries IPv6 only, so that an IPv4 socket can share its port.
SOCKET CreateSocketV4(bool stream);
SOCKET CreateSocketV6(bool stream);

// Connects to an IPv4 host given as dotted text or as a name. Returns
// connect's result, 0 or -1; -1 without connecting when the name cannot be
// looked up. A null host means address 0, which no connect reaches (-1,
// WSAGetLastError() == WSAEADDRNOTAVAIL). A non-blocking connect under way is -1 with
// WSAGetLastError() == WSAEWOULDBLOCK.
int ConnectSocket(SOCKET s, const char* host, uint16_t port);

// Connects to the first IPv6 address of a host (name or address text, looked
// up with ResolveHostPort). -1 without connecting when the look-up finds
// nothing. A host with IPv4 addresses only leaves the unspecified address,
// whose connect fails (-1, WSAGetLastError() == WSAEADDRNOTAVAIL).
int ConnectSocketV6(SOCKET s, const char* host, uint16_t port);

// Binds to the address text (null or the form without it: any address).
bool BindSocketV4(SOCKET s, const char* address, uint16_t port);
bool BindSocketV4(SOCKET s, uint16_t port);
// The text must be an IPv6 address; the port argument replaces any port in it.
bool BindSocketV6(SOCKET s, const char* address, uint16_t port);
bool BindSocketV6(SOCKET s, uint16_t port);

// Waits up to `ms` milliseconds (0 polls) for the socket to become readable
// or writable. True when the wait itself worked, `ready` then telling whether
// the socket is ready; on false `ready` stays true, so a caller that goes on
// meets the error at its next send or receive.
bool WaitReadable(SOCKET s, bool& ready, uint32_t ms);
bool WaitWritable(SOCKET s, bool& ready, uint32_t ms);

// Local and peer names. Null outputs are skipped; on failure every given
// output is zeroed.
bool GetSockNameV4(SOCKET s, uint32_t* address, uint16_t* port);
bool GetPeerNameV4(SOCKET s, uint32_t* address, uint16_t* port);
bool GetSockNameV6(SOCKET s, uint8_t* address16, uint16_t* port);
bool GetPeerNameV6(SOCKET s, uint8_t* address16);

// Looks the host up (names, dotted IPv4, IPv6 text) and gives the first
// address of each family in the resolver's order. Outputs may be null; given
// ones are zeroed first. Port 0 passes no service to the resolver.
int ResolveHostPort(const char* host, uint32_t* ipv4, uint8_t* ipv6_16, uint16_t port);

// Socket buffer sizes. A negative size is refused with false, nothing set.
bool SetSendBuffer(SOCKET s, int bytes);
bool SetRecvBuffer(SOCKET s, int bytes);
// False at once for INVALID_SOCKET.
bool SetOobInline(SOCKET s, bool on);
bool SetNonBlocking(SOCKET s, bool blocking);
// Lets a bind take a local port whose earlier connections still linger
// (TIME_WAIT), as a restarted server's listening port must.
bool SetReuseAddress(SOCKET s, bool on);

// One send or receive with the result codes above. A send to a closed
// connection never raises SIGPIPE; it reports -1.
int SendSocketData(SOCKET s, const void* data, int length, int flags);
int RecvSocketData(SOCKET s, void* buffer, int size, int flags);
