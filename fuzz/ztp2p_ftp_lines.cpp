// A player's bytes on the mini FTP daemon's control connection: cut into
// lines as a session cuts them (in reads of sizes the input chooses), each
// line read as a command and its argument records, which must write and
// read back the same; the replies built from what was read must read back
// too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Ztp2p/zt_ftp_lines.h"

using namespace ztp2p;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string_view WithoutLineEnd(const std::string& line) {
  Check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
  return std::string_view(line).substr(0, line.size() - 2);
}

void CheckArguments(const std::string& argument) {
  if (const auto rest = ZtFtpRestCommand::Decode(argument)) {
    const auto again = ZtFtpRestCommand::Decode(WithoutLineEnd(rest->Encode()).substr(5));
    Check(again && again->offset == rest->offset);
    const auto reply = ZtFtpRestReply::Decode(WithoutLineEnd(ZtFtpRestReply{rest->offset}.Encode()));
    Check(reply && reply->offset == rest->offset);
    const auto size = ZtFtpSizeReply::Decode(WithoutLineEnd(ZtFtpSizeReply{rest->offset}.Encode()));
    Check(size && size->size == rest->offset);
  }
  if (const auto askf = ZtFtpAskfCommand::Decode(argument)) {
    const auto again = ZtFtpAskfCommand::Decode(WithoutLineEnd(askf->Encode()).substr(5));
    Check(again && again->offset == askf->offset && again->length == askf->length);
  }
  if (const auto port = ZtFtpPortCommand::Decode(argument)) {
    const auto again = ZtFtpPortCommand::Decode(WithoutLineEnd(port->Encode()).substr(5));
    Check(again && again->address == port->address && again->port == port->port);
    const auto pasv = ZtFtpPasvReply::Decode(WithoutLineEnd(ZtFtpPasvReply{port->address, port->port}.Encode()));
    Check(pasv && pasv->address == port->address && pasv->port == port->port);
  }
  const std::string name(ZtFtpRequestedName(argument));
  const auto listing = ZtFtpListing::Decode(ZtFtpListing{static_cast<int64_t>(argument.size()), name}.Encode());
  Check(listing && listing->name == name && listing->size == static_cast<int64_t>(argument.size()));
}

void CheckLine(const std::string& line) {
  ZtFtpReply::Decode(line);
  const auto command = ZtFtpCommandLine::Decode(line);
  if (!command) return;
  Check(command->verb == ZtFtpVerbOf(command->word));
  const auto again = ZtFtpCommandLine::Decode(WithoutLineEnd(command->Encode()));
  Check(again && again->word == command->word && again->argument == command->argument);
  CheckArguments(command->argument);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of each read (1 to 256 bytes).
  const size_t chunk = size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ZtFtpLineBuffer buffer;
  std::string line;
  while (!input.empty()) {
    const size_t n = std::min<size_t>({chunk, input.size(), size_t{buffer.Room()}});
    Check(n > 0);
    std::copy_n(input.data(), n, buffer.Tail());
    buffer.Commit(static_cast<uint32_t>(n));
    input.remove_prefix(n);
    for (ZtFtpLineBuffer::Next next; (next = buffer.Take(&line)) != ZtFtpLineBuffer::Next::kNone;) {
      if (next == ZtFtpLineBuffer::Next::kLine) {
        Check(line.size() < kZtFtpLineBytes - 1 && line.find("\r\n") == std::string::npos);
        CheckLine(line);
      }
    }
    Check(buffer.Held() < kZtFtpLineBytes);
  }
  return 0;
}
