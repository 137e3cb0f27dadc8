#include "base/program_log.h"

Jq_LogFile& ProgramLog() {
  static Jq_LogFile log;
  return log;
}

KX_Lock& ProgramLogLock() { return ProgramLog().GetLock(); }

bool SetLogSizeLimit() { return ProgramLog().SetLogSizeLimit(); }
bool OpenNimbLog(const char* path) { return ProgramLog().OpenNimbLog(path); }
void MakeLogTimeStamp() { ProgramLog().MakeLogTimeStamp(); }
bool WriteLogText(const char* text, uint64_t length) { return ProgramLog().WriteLogText(text, length); }
bool WriteLogString(const char* text) { return ProgramLog().WriteLogString(text); }
bool LockedWriteLogText(const char* text, uint64_t length) {
  return ProgramLog().LockedWriteLogText(text, length);
}
bool LockedWriteLogString(const char* text) { return ProgramLog().LockedWriteLogString(text); }
void FlushLog() { ProgramLog().FlushLog(); }
uint64_t GetLogFilePosition() { return ProgramLog().GetLogFilePosition(); }
bool RewindLog() { return ProgramLog().RewindLog(); }
