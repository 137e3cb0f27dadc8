// The exported C functions of libZtp2p.so that need no transfer core:
// hashing and task files, link texts, the mini FTP daemon, the command-port
// client of a serving node and the address text reader.
#include <cstring>
#include <new>
#include <string_view>

#include "Ztp2p/KX_ZtFtp.h"
#include "Ztp2p/include/ztp2p.h"
#include "Ztp2p/nimb_command_client.h"
#include "Ztp2p/zt_file_checks.h"
#include "Ztp2p/zt_hash.h"
#include "transfer_formats/zt_link.h"
#include "Ztp2p/zt_task_files.h"
#include "base/text_numbers.h"

using ztp2p::KX_ZtFtp;

namespace {

constexpr size_t kFtpNameBufferBytes = 512;
constexpr size_t kFtpAddressBufferBytes = 10;

void PutFlag(uint8_t* target, bool value) {
  if (target != nullptr) *target = value ? 1 : 0;
}

// The reader of "%u.%u.%u.%u": each number as scanf reads it, only its low
// eight bits kept.
bool ScanDottedNumber(std::string_view& text, bool dot_first, uint32_t* byte) {
  if (dot_first) {
    if (text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
  }
  const std::optional<uint64_t> value = ScanUnsigned(text, 10);
  if (!value) return false;
  *byte = static_cast<uint32_t>(*value & 0xFF);
  return true;
}

}  // namespace

extern "C" {

// ---- hashing and task files ----

bool TZT2_Get3QuickHashFromFile(const char* path, ZtHash3* quick_hash, int64_t* file_size) {
  return quick_hash != nullptr && ztp2p::ZtQuickHashOfFile(path, quick_hash, file_size);
}

bool TZT2_Get3QuickHashFromFile2(const char* path, ZtHash3* quick_hash) {
  return quick_hash != nullptr && ztp2p::ZtQuickHashOfFile(path, quick_hash, nullptr);
}

bool TZT2_MakeFileCrcHash(const char* path, uint64_t* block_hashes, uint32_t capacity, uint32_t* block_size,
                          int64_t* file_size) {
  return ztp2p::MakeFileCrcHash(path, block_hashes, capacity, block_size, file_size);
}

bool TZT2_MakeLocalFileForZtWithZtlAndProcess(const char* path, char* zt_link, int32_t workers, uint32_t* block_count,
                                              int32_t* progress, uint8_t* abort_flag) {
  return ztp2p::MakeLocalFileForZtWithZtlAndProcess(path, zt_link, workers, block_count, progress, abort_flag);
}

bool TZT2_DirectMakeZtFromFile(const char* path, char* zt_link, int64_t* file_size, uint32_t* block_count,
                               int32_t* progress, uint8_t* abort_flag, int32_t workers, uint8_t encode) {
  return ztp2p::DirectMakeZtFromFile(path, zt_link, file_size, block_count, progress, abort_flag, workers,
                                     encode != 0);
}

bool TZT2_TryGetUrlDirectFromZtFile(const char* path, char* zt_link, uint8_t encode) {
  return ztp2p::TryGetUrlDirectFromZtFile(path, zt_link, encode != 0);
}

bool TZT2_CheckZtUrlWithFilesize(const char* path, const char* zt_link) {
  return ztp2p::CheckZtUrlWithFilesize(path, zt_link);
}

bool TZT2_CheckZtUrlWithQuickhash(const char* path, const char* zt_link) {
  return ztp2p::CheckZtUrlWithQuickhash(path, zt_link);
}

bool TZT2_CheckZtUrlWithAllhash(const char* path, const char* zt_link) {
  return ztp2p::CheckZtUrlWithAllhash(path, zt_link);
}

bool TZT2_CheckZtUrlWithReHashFile(const char* path, const char* zt_link, int32_t workers, uint8_t* abort_flag) {
  return ztp2p::CheckZtUrlWithReHashFile(path, zt_link, workers, abort_flag);
}

bool TZT2_LoadHashListFromFile(const char* path, int64_t file_size, const ZtHash3* quick_hash, ZtHash3* total_hash,
                               uint8_t* size_matched) {
  if (quick_hash == nullptr) return false;
  bool matched = false;
  const bool ok = ztp2p::LoadHashListFromFile(path, file_size, *quick_hash, total_hash, &matched);
  PutFlag(size_matched, matched);
  return ok;
}

bool TZT2_DirectLoadAllHashFormHashfile(const char* path, int64_t file_size, const ZtHash3* quick_hash,
                                        uint64_t* block_hashes, uint32_t capacity, ZtHash3* total_hash,
                                        uint8_t* size_matched) {
  if (quick_hash == nullptr) return false;
  bool matched = false;
  const bool ok = ztp2p::DirectLoadAllHashFormHashfile(path, file_size, *quick_hash, block_hashes, capacity,
                                                       total_hash, &matched);
  PutFlag(size_matched, matched);
  return ok;
}

bool TZT2_DirectGetFinishedBlockNumFromCfgFile(const char* path, int64_t file_size, const ZtHash3* quick_hash,
                                               const ZtHash3* total_hash, uint32_t* finished_blocks) {
  if (quick_hash == nullptr || total_hash == nullptr) return false;
  return ztp2p::DirectGetFinishedBlockNumFromCfgFile(path, file_size, *quick_hash, *total_hash, finished_blocks);
}

void TZT2_GetZtHashExtString(char* out) {
  if (out != nullptr) std::memcpy(out, ztp2p::kZtHashExt, sizeof ztp2p::kZtHashExt);
}

void TZT2_GetZtTempExtString(char* out) {
  if (out != nullptr) std::memcpy(out, ztp2p::kZtTempExt, sizeof ztp2p::kZtTempExt);
}

void TZT2_GetZtConfigExtString(char* out) {
  if (out != nullptr) std::memcpy(out, ztp2p::kZtProgressExt, sizeof ztp2p::kZtProgressExt);
}

// ---- link texts ----

int32_t TZT2_MakeZtlByPara(const char* file_name, int64_t file_size, int64_t reserved1, const ZtHash3* quick_hash,
                           const ZtHash3* total_hash, uint64_t reserved2, uint8_t encode, char* out,
                           uint8_t name_is_utf8, uint8_t utf8_form) {
  if (out == nullptr || quick_hash == nullptr || total_hash == nullptr) return 0;
  return ztp2p::MakeZtlText(file_name, file_size, reserved1, *quick_hash, *total_hash, reserved2, encode != 0, out,
                            ztp2p::kZtLinkBufferBytes, name_is_utf8 != 0, utf8_form != 0);
}

bool TZT2_SPilitZtlToPara(const char* zt_link, char* name, int64_t* file_size, int64_t* reserved1,
                          ZtHash3* quick_hash, ZtHash3* total_hash, uint64_t* reserved2) {
  return ztp2p::SplitZtlText(zt_link, name, file_size, reserved1, quick_hash, total_hash, reserved2);
}

bool TZT2_SPilitZtlToPara2(const char* zt_link, char* name, ZtHash3* quick_hash, ZtHash3* total_hash,
                           int64_t* file_size, int64_t* reserved1, uint64_t* reserved2) {
  return ztp2p::SplitZtlText(zt_link, name, file_size, reserved1, quick_hash, total_hash, reserved2);
}

bool TZT2_MakeZtpLink(const char* zt_link, const char* host, uint16_t port1, uint16_t port2, char* out) {
  return ztp2p::MakeZtpLink(zt_link, host, port1, port2, out);
}

bool TZT2_SpilitZtpLink(const char* ztp_link, char* host, uint16_t* port1, uint16_t* port2, char* zt_link) {
  return ztp2p::SplitZtpLink(ztp_link, host, port1, port2, zt_link);
}

int32_t TZT2_SpilitNimbLinkStd(const char* nimb_link, char* host, uint16_t* port, char* text1, char* text2,
                               int64_t* file_size, uint64_t* word1, uint64_t* word2, char* name, uint8_t* private_flag,
                               uint8_t* second_flag) {
  return ztp2p::SplitNimbLinkStd(nimb_link, host, port, text1, text2, file_size, word1, word2, name, private_flag,
                                 second_flag);
}

// ---- mini FTP daemon ----

ZtFtpHandle* TZT2_CreateMiniFtpCore(void) { return new (std::nothrow) KX_ZtFtp(); }

bool TZT2_SetParaForMiniFtp(ZtFtpHandle* daemon, ZtCoreHandle* core, uint16_t control_port, uint16_t data_port_base,
                            uint8_t announce, const char* user, const char* password, const char* served_name) {
  if (daemon == nullptr || daemon->IsRunning()) return false;
  if (!daemon->AttachCore(core)) return false;
  return daemon->SetPara(control_port, data_port_base, announce, served_name, user, password);
}

bool TZT2_StartMiniFtp(ZtFtpHandle* daemon, int32_t* status) { return daemon != nullptr && daemon->Start(status); }

void TZT2_StopMiniFtp(ZtFtpHandle* daemon) {
  if (daemon != nullptr) daemon->Stop();
}

void TZT2_FreeMiniFtpCore(ZtFtpHandle* daemon) {
  if (daemon == nullptr) return;
  daemon->Stop();
  delete daemon;
}

void TZT2_GetMiniFtpFilename(ZtFtpHandle* daemon, char* out) {
  if (daemon != nullptr && out != nullptr) daemon->GetFilename(out, kFtpNameBufferBytes);
}

void TZT2_GetMiniFtpAddrAndPort(ZtFtpHandle* daemon, char* out, uint16_t* port) {
  if (daemon != nullptr) daemon->GetAddrAndPort(out, kFtpAddressBufferBytes, port);
}

void TZT2_SetMinFtpDebugMode(ZtFtpHandle* daemon, int32_t mode) {
  if (daemon != nullptr) daemon->SetDebugMode(mode);
}

// ---- command-port client of a serving node ----

int32_t TZT2_StartNimbDownload2(const char* host, uint16_t port, uint8_t ipv6, int64_t file_size,
                                const char* file_name, const ZtHash3* quick_hash, const ZtHash3* total_hash,
                                const int32_t* abort_flag, uint8_t* peer_address, uint16_t* transfer_port,
                                int32_t tries) {
  return ztp2p::StartNimbDownload2(host, port, ipv6 != 0, file_size, file_name, quick_hash, total_hash, abort_flag,
                                   peer_address, transfer_port, tries);
}

int32_t TZT2_StartPrivateNimbDownload2(const char* host, uint16_t port, uint8_t ipv6, int64_t file_size,
                                       const char* file_name, const ZtHash3* quick_hash, const ZtHash3* total_hash,
                                       const uint64_t* login_words4, const uint64_t* transfer_key4,
                                       int64_t user_number, uint16_t* transfer_port, uint8_t* peer_address,
                                       const int32_t* abort_flag, int32_t tries) {
  return ztp2p::StartPrivateNimbDownload2(host, port, ipv6 != 0, file_size, file_name, quick_hash, total_hash,
                                          login_words4, transfer_key4, user_number, transfer_port, peer_address,
                                          abort_flag, tries);
}

int32_t TZT2_TranslateSimpleNimbUlr2(const char* host, uint16_t port, uint8_t ipv6, int64_t file_size,
                                     uint64_t word1, uint64_t word2, const char* file_name, ZtHash3* quick_hash,
                                     ZtHash3* total_hash, int64_t* file_size_out, const int32_t* abort_flag,
                                     int32_t tries) {
  return ztp2p::TranslateSimpleNimbUlr2(host, port, ipv6 != 0, file_size, word1, word2, file_name, quick_hash,
                                        total_hash, file_size_out, abort_flag, tries);
}

uint32_t TZT2_Ipv4StringToUint(const char* text) {
  if (text == nullptr) return 0;
  std::string_view rest(text);
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t byte = 0;
    if (!ScanDottedNumber(rest, i > 0, &byte)) return 0;
    address = (address << 8) | byte;
  }
  return address;
}

}  // extern "C"
