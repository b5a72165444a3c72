// animationGroups: which names make one animation, and in what order.
#include "animation_groups.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace s2b {
namespace {

using Groups = std::vector<std::pair<std::string, std::vector<size_t>>>;

// One case: the names handed in and the groups expected, each a stem with indices into names in
// playing order.
struct GroupCase {
    const char* name;
    std::vector<std::string> names;
    Groups groups;
};

class AnimationGroupsTest : public ::testing::TestWithParam<GroupCase> {};

// Compares whole vectors, so the order of the groups counts as well as the order of the members in
// each.
TEST_P(AnimationGroupsTest, GroupsTheNamesThatDifferByTheirNumberAlone) {
    Groups got;
    for (const AnimationGroup& g : animationGroups(GetParam().names)) {
        got.emplace_back(g.stem, g.members);
    }
    EXPECT_EQ(got, GetParam().groups);
}

// Members are ordered by number and, where numbers are equal, by position: F7, F007, F3, F100 have
// the values 7, 7, 3, 100 and give 2, 0, 1, 3. The separator is left out of the stem but still
// splits groups, so W_1 and W1 lead to two groups that are both called W. The 20 and 30 digit
// numbers do not fit in 64 bits, so they fail any grouping that parses into such an integer.
INSTANTIATE_TEST_SUITE_P(
    Names, AnimationGroupsTest,
    ::testing::Values(
        GroupCase{"leading_zeros", {"WALK01", "WALK02", "WALK03"}, {{"WALK", {0, 1, 2}}}},
        GroupCase{"by_value_not_text", {"RUN10", "RUN9", "RUN1"}, {{"RUN", {2, 1, 0}}}},
        GroupCase{
            "underscore_and_dash", {"A_2", "A_1", "B-1", "B-2"}, {{"A", {1, 0}}, {"B", {2, 3}}}},
        GroupCase{"separator_apart_from_none",
                  {"W_1", "W1", "W_2", "W2"},
                  {{"W", {0, 2}}, {"W", {1, 3}}}},
        GroupCase{"gaps_and_equal_values", {"F7", "F007", "F3", "F100"}, {{"F", {2, 0, 1, 3}}}},
        GroupCase{"no_trailing_number", {"HERO", "HERO", "1HERO", "WALK1A"}, {}},
        GroupCase{"one_alone_is_no_group", {"BOOM7", "HERO1", "HERO2"}, {{"HERO", {1, 2}}}},
        GroupCase{"numbers_alone_have_no_stem", {"01", "02", "_1", "_2"}, {}},
        GroupCase{"case_counts", {"walk1", "WALK2"}, {}},
        GroupCase{"longer_than_any_integer",
                  {"X123456789012345678901234567890", "X99999999999999999999"},
                  {{"X", {1, 0}}}},
        GroupCase{"digits_inside_the_stem",
                  {"LV2_DOOR1", "LV2_DOOR2", "LV3_DOOR1"},
                  {{"LV2_DOOR", {0, 1}}}}),
    [](const auto& param) { return testing::caseName(param.param.name); });

} // namespace
} // namespace s2b
