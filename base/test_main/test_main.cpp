#include <gtest/gtest.h>

#include "base/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Worker threads may be running when a death test forks: re-execute instead of forking a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logging::init_from_env();
  return RUN_ALL_TESTS();
}
