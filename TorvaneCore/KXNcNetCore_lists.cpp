// The peer files and broadcast lists named at start. Their readers belong to
// the peer table and node discovery, which are not part of this build yet:
// until then no line is taken from them, as for a missing file.
#include "TorvaneCore/KXNcNetCore.h"

int KXNcNetCore::LoadPeerFile(const char* /*path*/, int /*selector*/) { return 0; }

int KXNcNetCore::LoadPeerFile2(const char* /*path*/, int /*selector*/) { return 0; }

int KXNcNetCore::LoadBroadCastList(const char* /*path*/, int /*selector*/) { return 0; }
