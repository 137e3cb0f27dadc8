// GoogleTest glue for the rig: a test that needs hosts either gets them,
// is skipped with the reason when this machine cannot make network
// namespaces, or fails when it can and the rig still did not come up.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "tests/rig/net_rig.h"

// Skips the current test (from its body or SetUp) when namespaces cannot be made here.
#define TV_SKIP_UNLESS_RIG_AVAILABLE()                                  \
  do {                                                                  \
    std::string tv_rig_reason_;                                         \
    if (!::rig::NetRig::Available(&tv_rig_reason_)) {                   \
      GTEST_SKIP() << "no network namespaces: " << tv_rig_reason_;      \
    }                                                                   \
  } while (0)

// Declares `var` (std::unique_ptr<rig::NetRig>) brought up with `options`.
#define TV_MAKE_RIG_OR_SKIP(var, options)                                        \
  TV_SKIP_UNLESS_RIG_AVAILABLE();                                                \
  std::string var##_reason_;                                                     \
  std::unique_ptr<::rig::NetRig> var = ::rig::NetRig::Create((options), &var##_reason_); \
  ASSERT_TRUE(var != nullptr) << "the test rig did not come up: " << var##_reason_
