// What the transfer library's command-port client reads from a node (the
// greeting, the file reply, the link values, reply codes) and the client
// lines a node reads back (login token, file and link requests, private
// login): every reader over the input as one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer_formats/nimb_command_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  using namespace ztp2p;
  NimbGreeting greeting;
  greeting.Decode(line);
  NimbFileReply file;
  file.Decode(line);
  NimbLinkValuesReply values;
  values.Decode(line);
  int32_t code = 0;
  ReadNimbReplyCode(line, &code);
  IsNimbContinuationLine(line);
  NimbUlogLine ulog;
  if (ulog.DecodeArgument(line) && ulog.token.size() > kNimbLoginTokenMaxChars) __builtin_trap();
  NimbLoginTexts texts;
  if (DecodeUlogCredentials(line, 1700000000, &texts) &&
      (texts.user.size() > 32 || texts.password.size() > 32 || texts.key.size() > 32))
    __builtin_trap();
  NimbFileRequest request;
  if (request.DecodeArgument(line) && (request.name.empty() || request.name.size() > 200)) __builtin_trap();
  NimbLinkRequest link;
  link.DecodeArgument(line);
  NimbPlogLine plog;
  plog.DecodeArgument(line);
  return 0;
}
