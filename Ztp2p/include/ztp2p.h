/* The C interface of libZtp2p.so, the block transfer library.
 *
 * Every function that works on a transfer core or a mini FTP daemon takes
 * it first and does nothing for a null one, answering 0, false or null.
 * Setters marked "refused while the task thread runs" (or "while either
 * thread runs") change nothing then. Texts are NUL-terminated; paths are
 * UTF-8. Flags are bytes, any nonzero value meaning on. Sizes are signed
 * 64-bit, ports unsigned 16-bit.
 *
 * Hosts call TZT2_InitFirstForDll once before anything else, set a core's
 * task and parameters before TZT2_TryStartCore, and never start, stop or
 * free one core from two threads at once. */
#ifndef ZTP2P_H
#define ZTP2P_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define ZTP2P_API __attribute__((visibility("default")))

#ifdef __cplusplus
namespace ztp2p {
class KX_ZtCore2;
class KX_ZtFtp;
}  // namespace ztp2p
class KX_IniRW;
typedef ztp2p::KX_ZtCore2 ZtCoreHandle;
typedef ztp2p::KX_ZtFtp ZtFtpHandle;
typedef KX_IniRW ZtIniHandle;
extern "C" {
#else
typedef struct KX_ZtCore2 ZtCoreHandle;
typedef struct KX_ZtFtp ZtFtpHandle;
typedef struct KX_IniRW ZtIniHandle;
#endif

/* Three 64-bit words: a quick hash or a total hash. */
typedef struct ZtHash3 {
  uint64_t word[3];
} ZtHash3;
#ifdef __cplusplus
static_assert(sizeof(ZtHash3) == 24, "ZtHash3 layout");
#else
_Static_assert(sizeof(ZtHash3) == 24, "ZtHash3 layout");
#endif

/* ---- library and core life cycle ---- */

ZTP2P_API bool TZT2_InitFirstForDll(void);
/* The result of the socket layer's stop: 0, or -1 when it was not started. */
ZTP2P_API int32_t TZT2_ClearEndForDll(void);
ZTP2P_API int32_t TZT2_GetSDKVersion(void);
ZTP2P_API ZtCoreHandle* TZT2_CreateP2PCore(void);
ZTP2P_API void TZT2_FreeP2PCore(ZtCoreHandle* core);
/* True when running (status 100). */
ZTP2P_API bool TZT2_TryStartCore(ZtCoreHandle* core, int32_t* status);
ZTP2P_API void TZT2_TryStopCore(ZtCoreHandle* core);

/* ---- task ---- */

/* Note: the total hash comes before the quick hash. */
ZTP2P_API bool TZT2_SetTaskByPara(ZtCoreHandle* core, const char* file_name, const char* folder,
                                  const ZtHash3* total_hash, const ZtHash3* quick_hash, void* reserved1,
                                  int64_t file_size, void* reserved2, uint8_t seed);
ZTP2P_API bool TZT2_SetTaskByUrl(ZtCoreHandle* core, const char* zt_link, const char* folder, uint8_t seed);
ZTP2P_API int64_t TZT2_GetTaskFilesize(ZtCoreHandle* core);
ZTP2P_API void TZT2_SetDownTaskAutoRename(ZtCoreHandle* core, uint8_t on);
ZTP2P_API bool TZT2_IsDownTaskFinish(ZtCoreHandle* core);
ZTP2P_API bool TZT2_IsTaskSuccFinishAndAutoRename(ZtCoreHandle* core);
ZTP2P_API bool TZT2_IsTaskFinished(ZtCoreHandle* core);
ZTP2P_API bool TZT2_IsBlockFinished(ZtCoreHandle* core, uint32_t block_index);
ZTP2P_API uint32_t TZT2_GetFinishedBlocks(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetTotalBlocks(ZtCoreHandle* core);
ZTP2P_API float TZT2_GetFinishPercentFloat(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetFinishPercentInt(ZtCoreHandle* core);
ZTP2P_API bool TZT2_SetRandomBlockPos(ZtCoreHandle* core, uint32_t block_index);
ZTP2P_API uint8_t TZT2_SetRandomStreamMode(ZtCoreHandle* core, uint8_t mode);
/* The task report; out holds 1024 bytes. */
ZTP2P_API void TZT2_GetTaskSettingInfo(ZtCoreHandle* core, char* out);

/* ---- settings ---- */

/* Refused while the task thread runs. */
ZTP2P_API void TZT2_SetParaForSocket(ZtCoreHandle* core, uint16_t base_port, int32_t receive_buffer,
                                     int32_t send_buffer, int32_t idle_timeout, int32_t resend_limit,
                                     int32_t handshake_timeout, uint32_t window_low, uint32_t window_high,
                                     uint8_t ipv6, uint8_t unused, uint8_t single_transfer, uint8_t own_socket,
                                     uint8_t upnp, uint8_t local_net, uint8_t udp_transfer);
/* Refused while the task thread runs. */
ZTP2P_API void TZT2_SetParaForChannel(ZtCoreHandle* core, uint16_t port_count, uint16_t pasv_count,
                                      uint16_t ext_count, uint16_t cache_mb, uint16_t window_slots,
                                      uint16_t parallel);
/* Refused while either thread runs. */
ZTP2P_API void TZT2_SetChannelNum(ZtCoreHandle* core, uint16_t port_count, uint16_t pasv_count, uint16_t ext_count);
/* Refused while the task thread runs. */
ZTP2P_API void TZT2_SetNetMode(ZtCoreHandle* core, uint8_t local_net, uint8_t ipv6);
ZTP2P_API bool TZT2_IsRunInLocalNetMode(ZtCoreHandle* core);
/* Refused while either thread runs. */
ZTP2P_API void TZT2_SetUpdParrNum(ZtCoreHandle* core, uint16_t parallel);
ZTP2P_API void TZT2_SetUpdSingleTransferMode(ZtCoreHandle* core, uint8_t on);
ZTP2P_API void TZT2_SetUpdTransferMode(ZtCoreHandle* core, uint8_t on);
/* Refused while the task thread runs. */
ZTP2P_API void TZT2_SetUpnpMode(ZtCoreHandle* core, uint8_t on);
/* The mode in force afterwards. */
ZTP2P_API uint32_t TZT2_SetCompressMode(ZtCoreHandle* core, uint32_t mode);
ZTP2P_API int64_t TZT2_GetCompressSaveBytes(ZtCoreHandle* core);
ZTP2P_API bool TZT2_SetP2PLimitSpeed(ZtCoreHandle* core, int32_t receive_limit, int32_t send_limit);
ZTP2P_API void TZT2_SetUserAttribute(ZtCoreHandle* core, int64_t attribute1, int64_t attribute2, int64_t attribute3,
                                     int32_t receive_limit, int32_t send_limit);
/* The notify window is the id of the thread whose queue receives the
 * message. Refused while the task thread runs. */
ZTP2P_API void TZT2_SetSpeedCountPara(ZtCoreHandle* core, uint32_t notify_window, uint32_t message,
                                      int32_t interval_seconds);
ZTP2P_API void TZT2_SetZtDataRestarttime(ZtCoreHandle* core, int32_t seconds);
ZTP2P_API void TZT2_SetSameIpCountSwtich(ZtCoreHandle* core, uint8_t on);
ZTP2P_API bool TZT2_SetZtTransferKey(ZtCoreHandle* core, const uint8_t* key32);
ZTP2P_API void TZT2_SetMyUniqueID(ZtCoreHandle* core, const uint8_t* id16);
ZTP2P_API void TZT2_SetMyUniqueCode(ZtCoreHandle* core, const uint8_t* id16);
ZTP2P_API void TZT2_SetZtOutSideIpv4(ZtCoreHandle* core, uint32_t address);
ZTP2P_API void TZT2_SetZtOutSideIpv6(ZtCoreHandle* core, const uint8_t* address16);
/* Refused while the task thread runs; either counter may be null. */
ZTP2P_API void TZT2_SetGlobalCountPointer(ZtCoreHandle* core, int64_t* received, int64_t* sent);
ZTP2P_API bool TZT2_AttachSocket(ZtCoreHandle* core, int socket);
ZTP2P_API bool TZT2_DetachSocket(ZtCoreHandle* core);
ZTP2P_API uint8_t TZT2_SetP2pCoreDebugMode(ZtCoreHandle* core, uint8_t on);
ZTP2P_API uint16_t TZT2_GetMaxPortSessionNum(ZtCoreHandle* core);
ZTP2P_API uint16_t TZT2_GetMaxPasvSessionNum(ZtCoreHandle* core);
ZTP2P_API uint16_t TZT2_GetMaxExtSessionNum(ZtCoreHandle* core);
ZTP2P_API uint16_t TZT2_GetSocketPortNum(ZtCoreHandle* core);

/* ---- seeds and peers ---- */

ZTP2P_API bool TZT2_AppendIpv4Seed(ZtCoreHandle* core, uint32_t address, uint16_t port);
ZTP2P_API bool TZT2_AppendIpv6Seed(ZtCoreHandle* core, const uint8_t* address16, uint16_t port);
ZTP2P_API bool TZT2_AppendUnionSeed(ZtCoreHandle* core, const uint8_t* address16, uint16_t port);
ZTP2P_API uint16_t TZT2_GetActiveSeedIpPeerNum(ZtCoreHandle* core);
ZTP2P_API uint16_t TZT2_GetTotalActiveIpPeer(ZtCoreHandle* core);

/* ---- figures and thread state ---- */

ZTP2P_API uint32_t TZT2_GetUploadSpeed(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetDownloadSpeed(ZtCoreHandle* core);
ZTP2P_API int64_t TZT2_GetUploadBytes(ZtCoreHandle* core);
ZTP2P_API int64_t TZT2_GetDownloadBytes(ZtCoreHandle* core);
ZTP2P_API int64_t TZT2_GetLostPacketNum(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetTotalBadBlockNum(ZtCoreHandle* core);
/* The storage fault that stopped the core's file work since its last
 * start (a data file that could not be made or written, a hash file that
 * could not be written, a seed's file missing or changed), as one line
 * naming the file, the bytes wanted and the system's reason; the same line
 * went to the library's notices. True when there is one; out (capacity
 * bytes, cut to fit) gets the line, or an empty text. */
ZTP2P_API bool TZT2_GetLastFileFault(ZtCoreHandle* core, char* out, int32_t capacity);
ZTP2P_API uint32_t TZT2_GetPortConnectSuccTimes(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetPasvConnectSuccTimes(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetActivePortChannelNum(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetActivePasvChannelNum(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetActiveTotalChannelNum(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetTotalWaitReleaseChannelNum(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetTotalWaitingKillSession(ZtCoreHandle* core);
ZTP2P_API bool TZT2_GetSessionDelay(ZtCoreHandle* core, uint16_t channel, int32_t* server_delay,
                                    int32_t* requester_delay);
ZTP2P_API bool TZT2_IsTaskThreadActive(ZtCoreHandle* core);
ZTP2P_API bool TZT2_IsNetThreadActive(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetTaskThreadLasttick(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetNetThreadLasttick(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetTaskThreadDebugCode(ZtCoreHandle* core);
ZTP2P_API uint32_t TZT2_GetNetThreadDebugCode(ZtCoreHandle* core);
ZTP2P_API uint64_t TZT2_GetDaemonThreadCPUUserTimes(ZtCoreHandle* core);
ZTP2P_API uint64_t TZT2_GetDaemonThreadCPUKernalTimes(ZtCoreHandle* core);
ZTP2P_API uint64_t TZT2_GetNetThreadCPUUserTimes(ZtCoreHandle* core);
ZTP2P_API uint64_t TZT2_GetNetThreadCPUKernalTimes(ZtCoreHandle* core);
/* Appends the channel dump to out (room for 330 more bytes), or writes it
 * to the debug output when out is null. */
ZTP2P_API void TZT2_TryDumpChannelByNum(ZtCoreHandle* core, uint16_t channel, char* out);
/* The state dump, or an empty text; out holds at least 128 bytes. */
ZTP2P_API void TZT2_DumpLibRunUnicode(ZtCoreHandle* core, char* out);

/* ---- hashing and task files ---- */

ZTP2P_API bool TZT2_Get3QuickHashFromFile(const char* path, ZtHash3* quick_hash, int64_t* file_size);
ZTP2P_API bool TZT2_Get3QuickHashFromFile2(const char* path, ZtHash3* quick_hash);
ZTP2P_API bool TZT2_MakeFileCrcHash(const char* path, uint64_t* block_hashes, uint32_t capacity,
                                    uint32_t* block_size, int64_t* file_size);
ZTP2P_API bool TZT2_MakeLocalFileForZtWithZtlAndProcess(const char* path, char* zt_link, int32_t workers,
                                                        uint32_t* block_count, int32_t* progress, uint8_t* abort_flag);
ZTP2P_API bool TZT2_DirectMakeZtFromFile(const char* path, char* zt_link, int64_t* file_size, uint32_t* block_count,
                                         int32_t* progress, uint8_t* abort_flag, int32_t workers, uint8_t encode);
ZTP2P_API bool TZT2_TryGetUrlDirectFromZtFile(const char* path, char* zt_link, uint8_t encode);
ZTP2P_API bool TZT2_CheckZtUrlWithFilesize(const char* path, const char* zt_link);
ZTP2P_API bool TZT2_CheckZtUrlWithQuickhash(const char* path, const char* zt_link);
ZTP2P_API bool TZT2_CheckZtUrlWithAllhash(const char* path, const char* zt_link);
ZTP2P_API bool TZT2_CheckZtUrlWithReHashFile(const char* path, const char* zt_link, int32_t workers,
                                             uint8_t* abort_flag);
ZTP2P_API bool TZT2_LoadHashListFromFile(const char* path, int64_t file_size, const ZtHash3* quick_hash,
                                         ZtHash3* total_hash, uint8_t* size_matched);
ZTP2P_API bool TZT2_DirectLoadAllHashFormHashfile(const char* path, int64_t file_size, const ZtHash3* quick_hash,
                                                  uint64_t* block_hashes, uint32_t capacity, ZtHash3* total_hash,
                                                  uint8_t* size_matched);
ZTP2P_API bool TZT2_DirectGetFinishedBlockNumFromCfgFile(const char* path, int64_t file_size,
                                                         const ZtHash3* quick_hash, const ZtHash3* total_hash,
                                                         uint32_t* finished_blocks);
/* ".zt" (4 bytes), ".zt$" (5 bytes), ".zc$" (5 bytes) */
ZTP2P_API void TZT2_GetZtHashExtString(char* out);
ZTP2P_API void TZT2_GetZtTempExtString(char* out);
ZTP2P_API void TZT2_GetZtConfigExtString(char* out);

/* ---- link texts ---- */

/* out holds 700 bytes; the number of characters written. */
ZTP2P_API int32_t TZT2_MakeZtlByPara(const char* file_name, int64_t file_size, int64_t reserved1,
                                     const ZtHash3* quick_hash, const ZtHash3* total_hash, uint64_t reserved2,
                                     uint8_t encode, char* out, uint8_t name_is_utf8, uint8_t utf8_form);
/* name holds 201 bytes. */
ZTP2P_API bool TZT2_SPilitZtlToPara(const char* zt_link, char* name, int64_t* file_size, int64_t* reserved1,
                                    ZtHash3* quick_hash, ZtHash3* total_hash, uint64_t* reserved2);
ZTP2P_API bool TZT2_SPilitZtlToPara2(const char* zt_link, char* name, ZtHash3* quick_hash, ZtHash3* total_hash,
                                     int64_t* file_size, int64_t* reserved1, uint64_t* reserved2);
/* out holds 1000 bytes. */
ZTP2P_API bool TZT2_MakeZtpLink(const char* zt_link, const char* host, uint16_t port1, uint16_t port2, char* out);
ZTP2P_API bool TZT2_SpilitZtpLink(const char* ztp_link, char* host, uint16_t* port1, uint16_t* port2, char* zt_link);
/* 1, or a negative code. Buffers: host 256, text1 33, text2 128, name 201. */
ZTP2P_API int32_t TZT2_SpilitNimbLinkStd(const char* nimb_link, char* host, uint16_t* port, char* text1, char* text2,
                                         int64_t* file_size, uint64_t* word1, uint64_t* word2, char* name,
                                         uint8_t* private_flag, uint8_t* second_flag);

/* ---- mini FTP daemon on 127.0.0.1 ---- */

ZTP2P_API ZtFtpHandle* TZT2_CreateMiniFtpCore(void);
/* False while the daemon runs. */
ZTP2P_API bool TZT2_SetParaForMiniFtp(ZtFtpHandle* daemon, ZtCoreHandle* core, uint16_t control_port,
                                      uint16_t data_port_base, uint8_t announce, const char* user,
                                      const char* password, const char* served_name);
ZTP2P_API bool TZT2_StartMiniFtp(ZtFtpHandle* daemon, int32_t* status);
ZTP2P_API void TZT2_StopMiniFtp(ZtFtpHandle* daemon);
ZTP2P_API void TZT2_FreeMiniFtpCore(ZtFtpHandle* daemon);
/* out holds 512 bytes. */
ZTP2P_API void TZT2_GetMiniFtpFilename(ZtFtpHandle* daemon, char* out);
/* out holds 10 bytes. */
ZTP2P_API void TZT2_GetMiniFtpAddrAndPort(ZtFtpHandle* daemon, char* out, uint16_t* port);
ZTP2P_API void TZT2_SetMinFtpDebugMode(ZtFtpHandle* daemon, int32_t mode);

/* ---- command-port client of a serving node ---- */

/* peer_address holds 16 bytes; every output and the abort flag may be null. */
ZTP2P_API int32_t TZT2_StartNimbDownload2(const char* host, uint16_t port, uint8_t ipv6, int64_t file_size,
                                          const char* file_name, const ZtHash3* quick_hash,
                                          const ZtHash3* total_hash, const int32_t* abort_flag,
                                          uint8_t* peer_address, uint16_t* transfer_port, int32_t tries);
ZTP2P_API int32_t TZT2_StartPrivateNimbDownload2(const char* host, uint16_t port, uint8_t ipv6, int64_t file_size,
                                                 const char* file_name, const ZtHash3* quick_hash,
                                                 const ZtHash3* total_hash, const uint64_t* login_words4,
                                                 const uint64_t* transfer_key4, int64_t user_number,
                                                 uint16_t* transfer_port, uint8_t* peer_address,
                                                 const int32_t* abort_flag, int32_t tries);
ZTP2P_API int32_t TZT2_TranslateSimpleNimbUlr2(const char* host, uint16_t port, uint8_t ipv6, int64_t file_size,
                                               uint64_t word1, uint64_t word2, const char* file_name,
                                               ZtHash3* quick_hash, ZtHash3* total_hash, int64_t* file_size_out,
                                               const int32_t* abort_flag, int32_t tries);

/* "a.b.c.d" as a host-order address; 0 for fewer than four numbers. */
ZTP2P_API uint32_t TZT2_Ipv4StringToUint(const char* text);

/* ---- text, path and INI utilities ---- */

ZTP2P_API ZtIniHandle* KXSTR_OpenUtf8IniFileCore(const char* path);
ZTP2P_API void KXSTR_FreeUtf8IniFileCore(ZtIniHandle* ini);
ZTP2P_API bool KXSTR_SaveIniFileNow(ZtIniHandle* ini);
ZTP2P_API bool KXSTR_ReadStringValue(ZtIniHandle* ini, const char* section, const char* key, char* buffer,
                                     int32_t buffer_size);
ZTP2P_API int64_t KXSTR_ReadInt64Value(ZtIniHandle* ini, const char* section, const char* key);
ZTP2P_API int32_t KXSTR_ReadInt32Value(ZtIniHandle* ini, const char* section, const char* key);
ZTP2P_API bool KXSTR_WriteStringValue(ZtIniHandle* ini, const char* section, const char* key, const char* value);
ZTP2P_API bool KXSTR_WriteInt64Value(ZtIniHandle* ini, const char* section, const char* key, int64_t value);
ZTP2P_API bool KXSTR_WriteInt32Value(ZtIniHandle* ini, const char* section, const char* key, int32_t value);
ZTP2P_API bool KXSTR_SpilitFullPathfile(const char* path, char* folder, char* name);
ZTP2P_API bool KXSTR_DirectsetfileAttr(const char* path, uint8_t normal, uint8_t read_only, uint8_t hidden,
                                       uint8_t system);
/* No terminating zero is written or counted; a null output only counts. */
ZTP2P_API bool KXSTR_Utf16ToUtf8(const uint16_t* text, int32_t units, char* out, int32_t* bytes);
ZTP2P_API bool KXSTR_Utf8ToUtf16(const char* text, int32_t bytes, uint16_t* out, int32_t* units);

#ifdef __cplusplus
}
#endif

#endif /* ZTP2P_H */
