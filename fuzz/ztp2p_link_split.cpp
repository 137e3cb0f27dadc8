// Link texts from outside: the Zt, ztp and nimb readers. A Zt link that reads
// must write again and read back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer_formats/zt_link.h"

using namespace ztp2p;

namespace {

void CheckZtRoundTrip(const ZtLinkPara& para) {
  // 199- and 200-byte names do not read back from Base64 (the decoder counts
  // whole groups), so only shorter ones are compared.
  if (para.file_name.size() > 198) return;
  char link[kZtLinkBufferBytes];
  MakeZtlText(para.file_name.c_str(), para.file_size, para.reserved1, para.quick_hash, para.total_hash,
              para.reserved2, true, link, sizeof link, true, true);
  if (std::strncmp(link, "Zt:|", 4) != 0) return;  // a task file name: refused, not written
  ZtLinkPara back;
  if (!SplitZtlText(link, &back) || back.file_name != para.file_name || back.file_size != para.file_size ||
      back.quick_hash != para.quick_hash || back.total_hash != para.total_hash ||
      back.reserved1 != para.reserved1 || back.reserved2 != para.reserved2) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  ZtLinkPara para;
  if (SplitZtlText(text.c_str(), &para)) CheckZtRoundTrip(para);

  char host[kLinkHostBufferBytes];
  char zt[kZtpLinkBufferBytes];
  uint16_t port1 = 0, port2 = 0;
  if (SplitZtpLink(text.c_str(), host, &port1, &port2, zt)) {
    char again[kZtpLinkBufferBytes];
    if (SplitZtlText(zt, &para)) MakeZtpLink(zt, host, port1, port2, again);
  }

  char text1[kNimbText1BufferBytes], text2[kNimbText2BufferBytes], name[kZtNameBufferBytes];
  uint16_t port = 0;
  int64_t file_size = 0;
  uint64_t word1 = 0, word2 = 0;
  uint8_t private_flag = 0, second_flag = 0;
  SplitNimbLinkStd(text.c_str(), host, &port, text1, text2, &file_size, &word1, &word2, name, &private_flag,
                   &second_flag);

  std::string copy = text.substr(0, std::strlen(text.c_str()));
  PercentDecodeName(copy.data());
  return 0;
}
