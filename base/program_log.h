// The serving node's one program log and the free functions that every part
// of it logs through. The plain write functions take no lock: callers that
// share the log hold ProgramLogLock() around them or use the Locked forms.
#pragma once

#include <cstdint>

#include "base/Jq_LogFile.h"

// The log of this process; it lives until the program ends and writes what
// it holds then.
Jq_LogFile& ProgramLog();
KX_Lock& ProgramLogLock();

bool SetLogSizeLimit();
bool OpenNimbLog(const char* path);
void MakeLogTimeStamp();
bool WriteLogText(const char* text, uint64_t length);
bool WriteLogString(const char* text);
bool LockedWriteLogText(const char* text, uint64_t length);
bool LockedWriteLogString(const char* text);
void FlushLog();
uint64_t GetLogFilePosition();
bool RewindLog();
