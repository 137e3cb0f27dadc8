/* The C interface of libTorvaneCore.so, the overlay network core.
 *
 * Every function that works on a core takes the core first and does
 * nothing for a null core, answering as its comment says ("null: ...").
 * A core that is not running (before TorvaneCore_Start, after a failed
 * start or after TorvaneCore_Stop) gives the same answer unless the comment
 * says otherwise. Strings are UTF-8 and NUL-terminated; bool is one byte.
 * Flags (is_port and the others) count by their low byte.
 *
 * TorvaneCore_Start, TorvaneCore_Stop and TorvaneCore_FreeCore are called
 * from one host thread, never while another thread is inside a call on the
 * same core; the setters are called before TorvaneCore_Start. Every other
 * function may be called from any thread while the core runs. */
#ifndef TORVANE_CORE_H
#define TORVANE_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define TORVANECORE_API __attribute__((visibility("default")))

#ifdef __cplusplus
class KXNcNetCore;
extern "C" {
#else
typedef struct KXNcNetCore KXNcNetCore;
#endif

/* ---- records that cross the interface (layouts fixed to the byte) ---- */

/* The side record of a packet taken from the core's pool (24 bytes). */
typedef struct CorePacketInfo {
  uint8_t reserved0;
  uint8_t ipv6;        /* 1: read from the IPv6 socket */
  uint8_t side;        /* 0 port session, 1 pasv session, 100 global message */
  uint8_t packet_type; /* 16 reliable, 22 data, 23 message, 24 global message */
  uint8_t detail;
  uint8_t reserved5;
  uint16_t payload_length;
  uint16_t check_word;
  uint16_t reserved10;
  int32_t local_index;
  int32_t remote_index;
  int32_t session_id;
} CorePacketInfo;

/* An IPv4 address as a host-order u32 in the first four bytes
 * (little-endian) and 12 zero bytes, or an IPv6 address in network order. */
typedef struct CorePeerAddr {
  uint8_t bytes[16];
} CorePeerAddr;

/* The host's node data in every session slot (48 bytes). The core uses
 * bytes 0 (application login complete), 4 (node type), 8 (login message
 * sent) and 18-19 (load of a pasv session). */
typedef struct AppNodeBasicStruct {
  uint8_t app_login_ok;
  uint8_t attribute[7];
  uint8_t login_sent;
  uint8_t attribute9;
  uint8_t attribute10;
  uint8_t reserved11[5];
  int16_t protocol_version;
  uint16_t load;
  int32_t private_login32;
  int64_t private_login64[3];
} AppNodeBasicStruct;

/* The host's further node data in every port slot (112 bytes). The core
 * reads the load at byte 80 and the user id at byte 96. */
typedef struct AppNodeAdvanceStruct {
  char user_name[33];
  char country[12];
  uint8_t reserved45;
  int16_t host_value46;
  uint8_t host_byte48;
  char language[3];
  char product_tag[17];
  uint8_t reserved69[3];
  int32_t zero_value;
  int32_t zt_share_count;
  uint32_t load;
  uint32_t port_channel_count;
  uint64_t share_size;
  uint64_t user_id;
  uint8_t reserved104[8];
} AppNodeAdvanceStruct;

#ifdef __cplusplus
#define TORVANE_CORE_LAYOUT(cond, what) static_assert(cond, what)
#else
#define TORVANE_CORE_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
TORVANE_CORE_LAYOUT(sizeof(CorePacketInfo) == 24 && offsetof(CorePacketInfo, payload_length) == 6 &&
                        offsetof(CorePacketInfo, check_word) == 8 && offsetof(CorePacketInfo, local_index) == 12 &&
                        offsetof(CorePacketInfo, remote_index) == 16 && offsetof(CorePacketInfo, session_id) == 20,
                    "CorePacketInfo layout");
TORVANE_CORE_LAYOUT(sizeof(CorePeerAddr) == 16, "CorePeerAddr layout");
TORVANE_CORE_LAYOUT(sizeof(AppNodeBasicStruct) == 48 && offsetof(AppNodeBasicStruct, login_sent) == 8 &&
                        offsetof(AppNodeBasicStruct, protocol_version) == 16 &&
                        offsetof(AppNodeBasicStruct, load) == 18 && offsetof(AppNodeBasicStruct, private_login32) == 20 &&
                        offsetof(AppNodeBasicStruct, private_login64) == 24,
                    "AppNodeBasicStruct layout");
TORVANE_CORE_LAYOUT(sizeof(AppNodeAdvanceStruct) == 112 && offsetof(AppNodeAdvanceStruct, country) == 33 &&
                        offsetof(AppNodeAdvanceStruct, host_value46) == 46 &&
                        offsetof(AppNodeAdvanceStruct, language) == 49 &&
                        offsetof(AppNodeAdvanceStruct, product_tag) == 52 &&
                        offsetof(AppNodeAdvanceStruct, zero_value) == 72 &&
                        offsetof(AppNodeAdvanceStruct, load) == 80 && offsetof(AppNodeAdvanceStruct, share_size) == 88 &&
                        offsetof(AppNodeAdvanceStruct, user_id) == 96,
                    "AppNodeAdvanceStruct layout");
#undef TORVANE_CORE_LAYOUT

/* ---- life cycle and settings ---- */

/* null when memory is short */
TORVANECORE_API KXNcNetCore* TorvaneCore_NewCore(void);
/* after TorvaneCore_Stop */
TORVANECORE_API void TorvaneCore_FreeCore(KXNcNetCore* core);
/* The start sequence; false with a text in error_text (46 bytes) on
 * failure. The program folder and the flag are not used. null: false */
TORVANECORE_API bool TorvaneCore_Start(KXNcNetCore* core, const char* program_folder, const char* ini_path,
                                       const char* peer_file, const char* broadcast_file, const char* peer_file2,
                                       const char* broadcast_file2, char* error_text, uint8_t flag);
/* null: false */
TORVANECORE_API bool TorvaneCore_Stop(KXNcNetCore* core);
TORVANECORE_API void TorvaneCore_SetPrivateModeAndKey(KXNcNetCore* core, uint8_t on, uint64_t network_key);
TORVANECORE_API void TorvaneCore_ExtSetMsgThreadId(KXNcNetCore* core, uint32_t host_thread_id, int32_t unused,
                                                   uint8_t service_mode);
TORVANECORE_API void TorvaneCore_ExtSetServiceMode(KXNcNetCore* core);
/* True when private mode is OFF (the name says the opposite). null: false */
TORVANECORE_API bool TorvaneCore_IsNetPrivate(KXNcNetCore* core);
/* True when AcceptPeerType is 0. null: false */
TORVANECORE_API bool TorvaneCore_IsNetPublic(KXNcNetCore* core);
/* 65108 for any nonzero pointer. null: 0 */
TORVANECORE_API int32_t TorvaneCore_ExtTryGetCoreDefaultPort(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_GetCurrentVersion(void);
/* out holds at least 52 bytes */
TORVANECORE_API void TorvaneCore_GetCurrentCopyRight(char* out);
TORVANECORE_API uint32_t TorvaneCore_StdGetStringHash32Value(const char* text);

/* ---- receiving ---- */

/* The oldest packet of the pool; *length holds the buffer's capacity on
 * entry and the packet's length on success. Works also when not running.
 * null: false */
TORVANECORE_API bool TorvaneCore_ExtTryGetNewPacket(KXNcNetCore* core, uint8_t* payload, uint16_t* length,
                                                    CorePacketInfo* info);
/* 1125, 1131, 1135 for any nonzero argument. null: 0 */
TORVANECORE_API int32_t TorvaneCore_ExtGetSingleMsgCode(const void* any);
TORVANECORE_API int32_t TorvaneCore_ExtGetAllChangeMsgCode(const void* any);
TORVANECORE_API int32_t TorvaneCore_ExtGetBroadMsgCode(const void* any);

/* ---- sending (null: false, or -1 for the broadcast) ---- */

TORVANECORE_API bool TorvaneCore_ExtSendDataByDetail(KXNcNetCore* core, const uint8_t* data, int32_t length,
                                                     int32_t index, uint8_t is_port, uint16_t check_word,
                                                     int32_t session_id, int32_t remote_index, int32_t wait_ms);
TORVANECORE_API bool TorvaneCore_ExtSendDataByDetail2(KXNcNetCore* core, const uint8_t* data, int32_t length,
                                                      int32_t index, uint8_t is_port, uint16_t check_word,
                                                      int32_t session_id, int32_t wait_ms);
TORVANECORE_API bool TorvaneCore_ExtSendMsgByDetail(KXNcNetCore* core, const uint8_t* data, int32_t length,
                                                    int32_t index, uint8_t is_port, uint16_t check_word,
                                                    int32_t session_id, int32_t remote_index, int32_t wait_ms);
TORVANECORE_API bool TorvaneCore_ExtSendDataBySessionNum(KXNcNetCore* core, const uint8_t* data, int32_t length,
                                                         int32_t index, uint8_t is_port, int32_t wait_ms);
TORVANECORE_API bool TorvaneCore_ExtSendMsgBySessionNum(KXNcNetCore* core, const uint8_t* data, int32_t length,
                                                        int32_t index, uint8_t is_port, int32_t wait_ms);
/* The number sent (0 when not running). null: -1 */
TORVANECORE_API int32_t TorvaneCore_ExtBroadCastMessages(KXNcNetCore* core, const char* text, uint8_t to_port);
TORVANECORE_API bool TorvaneCore_ExtTrySendDataWithAck(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                       int32_t session_id, uint16_t check_word, const uint8_t* data,
                                                       int32_t length);
TORVANECORE_API bool TorvaneCore_ExtTrySendLoginMsgWithAck(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                           int32_t session_id, uint16_t check_word,
                                                           const uint8_t* data, int32_t length);

/* ---- session state and data (null: false, null, -1 or nothing) ---- */

TORVANECORE_API bool TorvaneCore_ExtTryLockChannelData(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                       int32_t session_id, uint16_t check_word);
TORVANECORE_API void TorvaneCore_ExtTryUnlockChannelData(KXNcNetCore* core, int32_t index, uint8_t is_port);
TORVANECORE_API bool TorvaneCore_ExtIsSessionStillActive(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                         int32_t session_id, uint16_t check_word);
TORVANECORE_API bool TorvaneCore_ExtTryGetChannelPara(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                      int32_t* remote_index, int32_t* session_id,
                                                      uint16_t* check_word, uint8_t* in_use);
TORVANECORE_API bool TorvaneCore_ExtTryGetChannelIpPort(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                        int32_t session_id, uint16_t check_word, uint8_t* address16,
                                                        uint16_t* port, uint8_t* ipv6);
TORVANECORE_API bool TorvaneCore_ExtTryGetChannelUserid(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                        int32_t session_id, uint16_t check_word, uint64_t* user_id);
TORVANECORE_API bool TorvaneCore_ExtTryGetChannelStartLoginTime(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                                int32_t session_id, uint16_t check_word,
                                                                int64_t* time);
TORVANECORE_API AppNodeBasicStruct* TorvaneCore_ExtTryGetAppNodeBasicStruct(KXNcNetCore* core, int32_t index,
                                                                            uint8_t is_port, int32_t* session_id);
TORVANECORE_API AppNodeBasicStruct* TorvaneCore_ExtTryDirectGetAppNodeBasicStruct(KXNcNetCore* core, int32_t index,
                                                                                  uint8_t is_port,
                                                                                  int32_t* session_id);
TORVANECORE_API AppNodeAdvanceStruct* TorvaneCore_ExtTryGetAppNodeAdvanceStruct(KXNcNetCore* core,
                                                                                int32_t port_index,
                                                                                int32_t* session_id,
                                                                                uint16_t* check_word);
TORVANECORE_API AppNodeAdvanceStruct* TorvaneCore_ExtTryDirectGetAppNodeAdvanceStruct(KXNcNetCore* core,
                                                                                      int32_t port_index,
                                                                                      int32_t* session_id,
                                                                                      uint16_t* check_word);
/* -1, 0 or 1. null: -1 */
TORVANECORE_API int32_t TorvaneCore_ExtTryGetPortChannelLoginState(KXNcNetCore* core, int32_t port_index,
                                                                   int32_t* session_id, uint16_t* check_word);
TORVANECORE_API bool TorvaneCore_ExtTrySetChannelLoginStatusOK(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                               int32_t session_id, uint16_t check_word);
TORVANECORE_API bool TorvaneCore_ExtTryAbortSession(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                    int32_t session_id, uint16_t check_word);

/* ---- peers and discovery ---- */

/* The entry's index or a negative code. null: -1 */
TORVANECORE_API int32_t TorvaneCore_AddPeerByPasvConnectIPV4(KXNcNetCore* core, uint32_t address, uint16_t port);
TORVANECORE_API int32_t TorvaneCore_AddPeerByPasvConnectIPV6(KXNcNetCore* core, const uint8_t* address16,
                                                             uint16_t port);
TORVANECORE_API bool TorvaneCore_ExtAppendIPV4PeerToList(KXNcNetCore* core, uint32_t address, uint16_t port,
                                                         uint8_t server, uint8_t type, int32_t value);
TORVANECORE_API bool TorvaneCore_ExtAppendIPV6PeerToList(KXNcNetCore* core, const uint8_t* address16, uint16_t port,
                                                         uint8_t server, uint8_t type, int32_t value);
TORVANECORE_API bool TorvaneCore_ExtAppendBroadCastIp(KXNcNetCore* core, const uint8_t* start16, uint8_t ipv4,
                                                      uint16_t address_count);
/* The number sent (0 when not running). null: -1 */
TORVANECORE_API int32_t TorvaneCore_KeepNatBroad(KXNcNetCore* core, int32_t mode);
/* The number written. null: 0 */
TORVANECORE_API int32_t TorvaneCore_ExtGetCurrentPeerList(KXNcNetCore* core, CorePeerAddr* addresses, int32_t count,
                                                          uint8_t include_service, uint8_t include_pasv,
                                                          uint8_t include_idle, uint8_t ipv6);
TORVANECORE_API int32_t TorvaneCore_ExtGetCurrentPeerListForBroad(KXNcNetCore* core, CorePeerAddr* addresses,
                                                                  int32_t count);
TORVANECORE_API int32_t TorvaneCore_ExtGetSwapPeerListIPV4(KXNcNetCore* core, uint32_t* addresses, uint16_t* ports,
                                                           int32_t count, int32_t start_index, uint8_t filter,
                                                           uint16_t load_limit, uint8_t include_pasv);
TORVANECORE_API int32_t TorvaneCore_ExtGetSwapPeerListIPV6(KXNcNetCore* core, CorePeerAddr* addresses,
                                                           uint16_t* ports, int32_t count, int32_t start_index,
                                                           uint8_t filter, uint16_t load_limit, uint8_t include_pasv);
TORVANECORE_API int32_t TorvaneCore_ExtGetSwapPeerListServiceIPV4(KXNcNetCore* core, uint32_t* addresses,
                                                                  uint16_t* ports, int32_t count, int32_t start_index,
                                                                  uint8_t filter, uint16_t load_limit);
TORVANECORE_API int32_t TorvaneCore_ExtGetSwapPeerListServiceIPV6(KXNcNetCore* core, CorePeerAddr* addresses,
                                                                  uint16_t* ports, int32_t count, int32_t start_index,
                                                                  uint8_t filter, uint16_t load_limit);
TORVANECORE_API int32_t TorvaneCore_ServiceNode(KXNcNetCore* core, CorePeerAddr* addresses, uint16_t* ports,
                                                int32_t count, uint8_t ipv4);
/* The number of sessions reached, -100 when not running. null: -1 */
TORVANECORE_API int32_t TorvaneCore_ExtTryCorePeerBroadCastIpv4(KXNcNetCore* core, uint32_t address, uint16_t port,
                                                                uint8_t type, uint8_t hops, uint8_t unused,
                                                                uint8_t filter, int32_t sessions, uint8_t port_side,
                                                                int32_t start_index, int32_t skip_index);
TORVANECORE_API int32_t TorvaneCore_ExtTryCorePeerBroadCastIpv6(KXNcNetCore* core, const uint8_t* address16,
                                                                uint16_t port, uint8_t type, uint8_t hops,
                                                                uint8_t unused, uint8_t filter, int32_t sessions,
                                                                uint8_t port_side, int32_t start_index,
                                                                int32_t skip_index);

/* ---- Jfile sub-channels ---- */

/* The slot index, or a negative code. null: -1 */
TORVANECORE_API int32_t TorvaneCore_ExtTryInitJfileSubChannel(
    KXNcNetCore* core, const char* file_name, uint8_t is_port, int32_t index, uint8_t local_sub_channel,
    int32_t remote_index, uint8_t remote_sub_channel, int32_t session_id, uint16_t unused, int32_t sequence_seed,
    uint8_t sending, uint8_t host_byte, int64_t end_offset, int64_t start_offset, int32_t block_size,
    int32_t transfer_id, int32_t speed_limit, uint64_t first_key, uint64_t second_key);
/* 0 running, 888 done, -2 ended otherwise, -1 bad slot. null: -1 */
TORVANECORE_API int32_t TorvaneCore_ExtTryGetJfileSubChannelStatus(KXNcNetCore* core, int32_t slot,
                                                                   int64_t* bytes_done);
TORVANECORE_API bool TorvaneCore_ExtTryFreeJfileSubChannel(KXNcNetCore* core, int32_t slot);

/* ---- figures and diagnostics (null: 0, false or nothing) ---- */

TORVANECORE_API int32_t TorvaneCore_ExtGetActiveNodeNum(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_ExtGetTotalActivePasvSession(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_ExtGetTotalActiveProtSession(KXNcNetCore* core);
/* The configuration of the last start (0 before the first). */
TORVANECORE_API int32_t TorvaneCore_ExtGetMaxPasvChannelNum(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_ExtGetMaxPasvExtChannelNum(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_ExtGetMaxPasvTotalChannelNum(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_ExtGetMaxPortChannelNum(KXNcNetCore* core);
TORVANECORE_API uint64_t TorvaneCore_ExtGetTotalUpload(KXNcNetCore* core);
TORVANECORE_API uint64_t TorvaneCore_ExtGetTotalDownload(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_ExtGetTotalPortConnection(KXNcNetCore* core);
TORVANECORE_API int32_t TorvaneCore_ExtGetTotalPasvConnection(KXNcNetCore* core);
/* The fourteen running parameters; each pointer may be null. False, writing
 * nothing, when not running. */
TORVANECORE_API bool TorvaneCore_ExtTryGetRunningParameters(
    KXNcNetCore* core, uint16_t* bound_port, int32_t* protocol, int32_t* active_nodes, int32_t* max_port_channel,
    int32_t* accept_peer_type, int32_t* private_mode, int32_t* pasv_sessions, int32_t* always_zero,
    uint64_t* total_download, uint64_t* total_upload, uint64_t* fourth_total, uint64_t* second_total,
    int64_t* port_connections, int64_t* pasv_connections);
/* The addresses and ports of the last start (all 0 before the first); every
 * pointer may be null. */
TORVANECORE_API void TorvaneCore_ExtGetLocalIpv4(KXNcNetCore* core, uint32_t* local, uint32_t* upnp_external,
                                                 uint16_t* bound_port, uint16_t* external_port, uint8_t* mapped);
TORVANECORE_API void TorvaneCore_ExtGetLocalIpv6(KXNcNetCore* core, uint8_t* local16, uint8_t* upnp_external16,
                                                 uint16_t* bound_port, uint16_t* external_port, uint8_t* mapped);
TORVANECORE_API void TorvaneCore_ExtGetUpnpIpAddress(KXNcNetCore* core, uint32_t* local_ipv4,
                                                     uint32_t* upnp_ipv4, uint8_t* local_ipv6_16,
                                                     uint8_t* upnp_ipv6_16, uint16_t* bound_port,
                                                     uint16_t* external_port, uint8_t ipv6);
/* The thread liveness line, or "x"; out holds 1000 bytes. */
TORVANECORE_API void TorvaneCore_GetThreadsDebugInfo(KXNcNetCore* core, char* out);
/* Appends the peer and session dump to the file at path. */
TORVANECORE_API void TorvaneCore_DumpSessions(KXNcNetCore* core, const char* path, uint8_t full);

#ifdef __cplusplus
}
#endif

#endif /* TORVANE_CORE_H */
