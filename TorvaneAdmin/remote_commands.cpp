#include "TorvaneAdmin/remote_commands.h"

#include <string_view>

#include "TorvaneAdmin/service_control.h"
#include "base/text_numbers.h"

namespace {

RemoteCommandReport Send(int32_t state, const char* service, const StatusBlockPlace& place, size_t offset,
                         int64_t value, const std::string& written_row) {
  if (state < kServiceRunning) return {false, std::string(service) + " is not running; no command was sent"};
  const CommandOutcome outcome = WriteCommandWord(place, offset, value);
  switch (outcome.result) {
    case CommandResult::kWritten:
      return {true, written_row};
    case CommandResult::kPending:
      return {false, std::string(service) + " has not yet taken the previous command (" +
                         std::to_string(outcome.pending) + "); try again in a moment"};
    case CommandResult::kNoBlock:
      break;
  }
  return {false, "No command was sent: " + outcome.detail};
}

}  // namespace

RemoteCommandReport SendNimbReloadCommand(int32_t nimb_state, const StatusBlockPlace& place) {
  return Send(nimb_state, "Nimb service", place, kNimbCommandOffset, 1,
              "Success send remote command for nimbsvr to reload seed file");
}

RemoteCommandReport SendAuthBanAllCommand(int32_t auth_state, const StatusBlockPlace& place) {
  return Send(auth_state, "Torvane auth service", place, kAuthControlOffset, -1,
              "Success send remote command to auth service\r\nBan all online user before stop auth service\r\n"
              "Please wait a moment then call stop auth service\r\n");
}

std::optional<int64_t> ReadAuthCommandNumber(const std::string& typed) {
  std::string_view text = typed;
  while (!text.empty() && IsScanBlank(text.front())) text.remove_prefix(1);
  const std::optional<int64_t> number = ScanSigned(text);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

RemoteCommandReport SendAuthCommand(int32_t auth_state, int64_t number, const StatusBlockPlace& place) {
  return Send(auth_state, "Torvane auth service", place, kAuthControlOffset, number,
              "Success send remote command to auth service\r\n");
}
