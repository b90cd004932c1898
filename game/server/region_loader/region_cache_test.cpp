/*
 * Checks the order of eviction, replacement and key comparison on small caches, using uniform
 * regions with different values to tell entries apart.
 */
#include "game/server/region_loader/region_cache.h"

#include <gtest/gtest.h>

#include "game/server/region_loader/region_loader_fixture.h"

namespace region_loader {
namespace {

using chunk::RegionKey;
using testing_support::key;
using testing_support::uniform_region;

TEST(RegionCache, LookupsPromoteAndAFullPutDropsTheLeastRecent) {
  RegionCache cache(256);
  for (int i = 0; i < 256; ++i) cache.put(key(i * 512, 0, 0, 9), uniform_region(static_cast<std::uint32_t>(i)));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.least_recent(), key(0, 0, 0, 9));
  ASSERT_TRUE(cache.get(key(0, 0, 0, 9)).has_value());  // now the most recent
  cache.put(key(-512, 0, 0, 9), uniform_region(999));   // the 257th key
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(cache.contains(key(0, 0, 0, 9)));
  EXPECT_FALSE(cache.contains(key(512, 0, 0, 9)));
  // Key 0 was promoted by the lookup and 512 was dropped in its place, so 1024 is now the oldest.
  EXPECT_EQ(cache.least_recent(), key(1024, 0, 0, 9));
}

TEST(RegionCache, PutReplacesAndKeysDifferInEveryByte) {
  RegionCache cache(2);
  cache.put(key(0, 0, 0, 9), uniform_region(1));
  cache.put(key(0, 0, 0, 10), uniform_region(2));
  RegionKey reserved = key(0, 0, 0, 9);
  // Only a reserved byte differs from a stored key, yet the lookup must miss.
  reserved.reserved[2] = 1;
  EXPECT_FALSE(cache.get(reserved).has_value());
  cache.put(key(0, 0, 0, 9), uniform_region(3));  // replaced, and now the most recent
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(key(0, 0, 0, 9)), uniform_region(3));
  // Replacing level 9 moved it ahead, leaving level 10 the oldest although it was inserted later.
  EXPECT_EQ(cache.least_recent(), key(0, 0, 0, 10));
  EXPECT_TRUE(cache.remove(key(0, 0, 0, 10)));
  EXPECT_FALSE(cache.remove(key(0, 0, 0, 10)));
  // Level 9 is the one entry left, so a second eviction finds nothing.
  EXPECT_TRUE(cache.evict_least_recent());
  EXPECT_FALSE(cache.evict_least_recent());
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace region_loader
