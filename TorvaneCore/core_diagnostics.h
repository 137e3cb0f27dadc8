// The peer and session dump over an engine: what KXNcNetCore::DumpSessions
// writes, apart from the core's threads so that it runs on any engine.
#pragma once

class CoreEngine;

// Appends the dump to the file at `path` (UTF-8); with `full` clear the
// last part of every address is hidden. Nothing when the engine is not
// running, for a path of 1280 bytes or more, or a file that will not open.
// Reads the slots without their locks.
void DumpCoreSessions(CoreEngine& engine, const char* path, bool full);
