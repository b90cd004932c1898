#pragma once
// For tests of walks over damaged trees: a walk going round a cycle without end must fail its test within seconds,
// not hang it until the test runner's time-out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace velk::tree_store {

// Runs `check` in a child process that an alarm ends. `check` answers what went wrong, nothing when all went well.
inline void within_seconds(const std::function<std::string()>& check) {
  EXPECT_EXIT(
      {
        alarm(10);
        const std::string failure = check();
        std::fputs(failure.c_str(), stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace velk::tree_store
