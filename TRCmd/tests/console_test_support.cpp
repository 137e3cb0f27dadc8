#include "TRCmd/tests/console_test_support.h"

#include "platform/clock.h"

bool TickUntil(TRCmdConnection& connection, const std::function<bool()>& done, int timeout_ms) {
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(timeout_ms);
  while (!done()) {
    if (GetTickCount64() > deadline) return done();
    connection.OnTimer();
    SleepMs(5);
  }
  return true;
}

int FindRow(const TRCmdConnection& connection, const std::string& type, const std::string& text, size_t from) {
  for (size_t i = from; i < connection.Rows().size(); ++i) {
    const ConsoleRow& row = connection.Rows()[i];
    if (row.type == type && row.line.find(text) != std::string::npos) return row.number;
  }
  return -1;
}

std::string RowsText(const TRCmdConnection& connection) {
  std::string text;
  for (const ConsoleRow& row : connection.Rows()) {
    text += std::to_string(row.number) + " " + row.type + " " + row.line + "\n";
  }
  return text;
}

bool StartsWithTimeText(const std::string& line) {
  // "hh:mm:ss MM-DD-YYYY  ": d for a digit, anything else stands for itself.
  const std::string shape = "dd:dd:dd dd-dd-dddd  ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}
