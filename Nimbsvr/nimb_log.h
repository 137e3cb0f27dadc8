// The serving node's logging by level: a message is written into the
// program log only when the node's log level (LogNimb, which the
// administration verbs change while the node runs) is at or above the
// level the message is given.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

// The level of messages written whatever the node's log level is.
inline constexpr int32_t kNimbLogAlways = INT32_MIN;

// The node's log level. Any thread reads it; the start and the
// administration verbs set it.
std::atomic<int32_t>& NimbLogLevel();

// Writes the message (format as printf) under the log lock when the level
// allows it.
void NimbLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
