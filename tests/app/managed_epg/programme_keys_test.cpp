// The table of programme keys the merge drops repeats by: every table grows many times here, and
// no key may be lost or taken for another on the way.

#include "managed_epg_backend/programme_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvorn::testing {
namespace {

using managed_epg_backend::SeenProgrammes;

TEST(SeenProgrammes, KeepsEveryKeyThroughGrowthAndTellsNearKeysApart) {
    SeenProgrammes seen(12345);
    constexpr int kKeys = 200000;
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(seen.insert("ch" + std::to_string(i % 97), std::to_string(i), "stop", "title")) << i;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; i += 7) {
        ASSERT_FALSE(seen.insert("ch" + std::to_string(i % 97), std::to_string(i), "stop", "title")) << i;
    }
    // The fields are kept apart: moving text from one field to the next makes another key.
    EXPECT_TRUE(seen.insert("a", "bc", "d", "e"));
    EXPECT_TRUE(seen.insert("ab", "c", "d", "e"));
    EXPECT_TRUE(seen.insert("a", "bc", "", "de"));
    EXPECT_FALSE(seen.insert("ab", "c", "d", "e"));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kKeys) + 3);
}

}  // namespace
}  // namespace halvorn::testing
