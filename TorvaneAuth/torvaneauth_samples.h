// The sample files the server writes into a new home (TorvaneAuth/samples/,
// built into the program).
#pragma once

#include <cstddef>

#include "base/ServiceFrame.h"

extern const SampleFile kTorvaneAuthSamples[];
extern const size_t kTorvaneAuthSamplesCount;
