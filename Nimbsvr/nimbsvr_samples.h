// The sample files the node writes into a new home (Nimbsvr/samples/, built
// into the program).
#pragma once

#include <cstddef>

#include "base/ServiceFrame.h"

extern const SampleFile kNimbsvrSamples[];
extern const size_t kNimbsvrSamplesCount;
