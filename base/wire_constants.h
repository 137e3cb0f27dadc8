// Protocol constants that every node of one network must share: scrambles,
// proof words, login token constants, image record format, greeting protocol
// number, rotation amounts and suffix texts. They live here, grouped by role
// and named with their width, so that the libraries, the servers and the
// client cannot drift apart. Each group is added by the code that first
// speaks it, with golden tests beside that code.
#pragma once

#include <cstdint>

namespace wire {

}  // namespace wire
