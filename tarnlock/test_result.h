#pragma once
// For tests: unwraps a result the test expects to hold a value, showing the error otherwise.

#include <utility>

#include <gtest/gtest.h>

#include "base/result.h"
#include "velk/page_store/errors.h"

namespace tarnlock::testing {

template <class T>
T ok(base::Result<T, velk::TarnlockError> result) {
  EXPECT_TRUE(result.has_value()) << velk::debug(result.error());
  return std::move(result).value();
}
inline void ok(base::Result<void, velk::TarnlockError> result) {
  EXPECT_TRUE(result.has_value()) << velk::debug(result.error());
}

}  // namespace tarnlock::testing
