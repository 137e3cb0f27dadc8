// Bodies of the core's seven threads. Each runs on its CoreThreadContext and
// returns 0 when its stop flag has ended it.
#pragma once

#include <cstdint>

struct CoreThreadContext;

uint32_t CoreDaemonThread(CoreThreadContext& context);
uint32_t CoreReadIpv4Thread(CoreThreadContext& context);
uint32_t CoreReadIpv6Thread(CoreThreadContext& context);
uint32_t CoreCommandThread(CoreThreadContext& context);
uint32_t CoreSubDataThread(CoreThreadContext& context);
uint32_t CoreBroadcastThread(CoreThreadContext& context);
uint32_t CoreJfileThread(CoreThreadContext& context);
