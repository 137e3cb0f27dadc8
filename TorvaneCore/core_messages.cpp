#include "TorvaneCore/core_messages.h"

uint32_t CoreSingleMsgCode(uintptr_t any) { return any != 0 ? CoreSingleMsg : 0; }
uint32_t CoreAllChangeMsgCode(uintptr_t any) { return any != 0 ? CoreAllChangeMsg : 0; }
uint32_t CoreBroadMsgCode(uintptr_t any) { return any != 0 ? CoreBroadMsg : 0; }
