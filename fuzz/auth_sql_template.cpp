// The authentication server's statement templates: the input as a template
// offering every placeholder, and as a connection string to mask. A compiled
// template never keeps a placeholder as statement text (it is bound or the
// template is refused), and never has more values than markers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "settings_readers/sql_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  constexpr SqlValue kAll[] = {SqlValue::kUserName, SqlValue::kPassword, SqlValue::kGroup,   SqlValue::kUserId,
                               SqlValue::kDownload, SqlValue::kUpload,   SqlValue::kIpAddr, SqlValue::kOnlineTime};
  SqlTemplate compiled;
  std::string why;
  const bool ok = CompileSqlTemplate(input,
                                     {SqlValue::kUserName, SqlValue::kPassword, SqlValue::kGroup, SqlValue::kUserId,
                                      SqlValue::kDownload, SqlValue::kUpload, SqlValue::kIpAddr, SqlValue::kOnlineTime},
                                     &compiled, &why);
  if (ok) {
    for (const SqlValue value : kAll) {
      if (compiled.statement.find(SqlPlaceholderText(value)) != std::string::npos) __builtin_trap();
    }
    const auto markers = static_cast<size_t>(std::count(compiled.statement.begin(), compiled.statement.end(), '?'));
    if (compiled.parameters.size() > markers) __builtin_trap();
  } else if (!compiled.statement.empty() || !compiled.parameters.empty() || why.empty()) {
    __builtin_trap();
  }
  // Only the login statement offers the password.
  SqlTemplate narrow;
  CompileSqlTemplate(input, {SqlValue::kUserName}, &narrow, &why);
  if (std::find(narrow.parameters.begin(), narrow.parameters.end(), SqlValue::kPassword) != narrow.parameters.end()) {
    __builtin_trap();
  }
  MaskConnectionSecrets(input);
  ReplaceAll(input, "?_InstallDir?", "/var/lib/torvaneauth/");
  return 0;
}
