/*
 * Checks the version parser with a table of accepted and refused texts, printing each accepted
 * version back to its exact text. It also checks that the built-in version is one shared object,
 * that unparsable text stops the program, and how a bounding box prints.
 */
#include "game/world/release_version.h"

#include <gtest/gtest.h>

#include "game/world/bounding_box.h"

namespace game {
namespace {

// Comparing addresses shows that the second call returns the stored object and not an equal copy.
TEST(ReleaseVersion, IsTheBuiltInVersionParsedOnce) {
  const SemanticVersion& first = release_version();
  EXPECT_EQ(&first, &release_version());
  EXPECT_EQ(first, (SemanticVersion{0, 7, 0, {}, {}}));
  EXPECT_EQ(to_string(first), "0.7.0");
}

// An empty expected value means the text must be refused.
struct ParseCase {
  const char* text;
  std::optional<SemanticVersion> expected;
};

TEST(SemanticVersion, ParsesTheStandardFormOnly) {
  // Cases sit on both sides of a rule where possible: the largest 64-bit number and the one after
  // it, or "0a" and "01" as pre-release identifiers. In "1.0.0-x-y.0" only the first hyphen
  // separates; the second belongs to the identifier.
  const ParseCase cases[] = {
      {"0.7.0", SemanticVersion{0, 7, 0, {}, {}}},
      {"10.20.30", SemanticVersion{10, 20, 30, {}, {}}},
      {"1.0.0-alpha.1", SemanticVersion{1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-x-y.0", SemanticVersion{1, 0, 0, {"x-y", "0"}, {}}},
      {"1.0.0+001.sha-5", SemanticVersion{1, 0, 0, {}, {"001", "sha-5"}}},  // build may have leading zeros
      {"1.0.0-rc.1+b-2", SemanticVersion{1, 0, 0, {"rc", "1"}, {"b-2"}}},
      {"1.0.0-0a", SemanticVersion{1, 0, 0, {"0a"}, {}}},  // alphanumeric: a leading zero is allowed
      {"18446744073709551615.0.0", SemanticVersion{UINT64_MAX, 0, 0, {}, {}}},
      {"18446744073709551616.0.0", std::nullopt},
      {"01.7.0", std::nullopt},
      {"0.07.0", std::nullopt},
      {"1.0.0-01", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0+", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"1.0.0-a_b", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"1..0", std::nullopt},
      {"", std::nullopt},
      {"v1.0.0", std::nullopt},
      {" 1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    // The quotes in the message make empty text and stray spaces visible.
    EXPECT_EQ(parse_semantic_version(c.text), c.expected) << '"' << c.text << '"';
    if (c.expected) {
      // Printing can restore the text exactly because numbers have no leading zeros and
      // identifiers are kept as strings, so "001" survives.
      EXPECT_EQ(to_string(*c.expected), c.text);
    }
  }
}

TEST(VersionCellDeathTest, RefusedTextStops) {
  VersionCell cell;
  // Two numbers are one too few, so the parse fails and nothing is stored in the cell.
  EXPECT_DEATH(cell.get_or_parse("0.7"), "Could not load release version\\.");
}

TEST(BoxText, BothFormsOfTheWholeChunk) {
  const world::IAxisAlignedBoundingBox box({0, 0, 0}, {256, 256, 256});
  EXPECT_EQ(world::to_string(box), "IAxisAlignedBoundingBox { min: IVec3(0, 0, 0), max: IVec3(256, 256, 256) }");
  // The pretty form indents by four spaces per level, puts a comma after every item including the
  // last, and ends without a newline.
  EXPECT_EQ(world::to_pretty_string(box),
            "IAxisAlignedBoundingBox {\n"
            "    min: IVec3(\n"
            "        0,\n"
            "        0,\n"
            "        0,\n"
            "    ),\n"
            "    max: IVec3(\n"
            "        256,\n"
            "        256,\n"
            "        256,\n"
            "    ),\n"
            "}");
}

}  // namespace
}  // namespace game
