#include "Corvane.Graphics.Shader/StructuredIr/OrderedSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{

using Corvane::Graphics::Shader::StructuredIr::OrderedSet;

std::vector<int> Members(const OrderedSet<int> &set)
{
    return std::vector<int>(set.begin(), set.end());
}

// Random adds and removes over sets that stay small and sets that grow large, checked after
// every step against a plain array in insertion order: membership, count, order, the copy.
TEST(OrderedSet, FollowsInsertionOrderThroughAddsAndRemoves)
{
    struct Case {
        int values;
        int steps;
    } cases[] = {{4, 200}, {12, 500}, {300, 5000}};
    std::mt19937 random(28);
    for (const Case &c : cases) {
        OrderedSet<int> set;
        std::vector<int> model;
        for (int step = 0; step < c.steps; step++) {
            const int value = static_cast<int>(random() % static_cast<unsigned>(c.values));
            const auto found = std::find(model.begin(), model.end(), value);
            // Adds outweigh removes early, so that the large sets grow before they shrink.
            const bool add = random() % 3 != 0 || step < c.steps / 4;
            if (add) {
                EXPECT_EQ(set.Add(value), found == model.end());
                if (found == model.end())
                    model.push_back(value);
            } else {
                EXPECT_EQ(set.Remove(value), found != model.end());
                if (found != model.end())
                    model.erase(found);
            }
            ASSERT_EQ(set.Count(), model.size());
            ASSERT_EQ(set.Empty(), model.empty());
            ASSERT_EQ(Members(set), model) << "values " << c.values << ", step " << step;
            ASSERT_EQ(set.Contains(value), add);
        }
        const OrderedSet<int> copy = set;
        EXPECT_EQ(Members(copy), model);
        EXPECT_EQ(set.Items(), model);
        for (int value : model)
            EXPECT_TRUE(set.Remove(value));
        EXPECT_TRUE(set.Empty());
        EXPECT_EQ(set.begin(), set.end());
    }
}

// A member taken out and added again goes to the end.
TEST(OrderedSet, ReaddedMemberGoesLast)
{
    OrderedSet<int> set;
    for (int value : {5, 1, 9, 3})
        set.Add(value);
    EXPECT_TRUE(set.Remove(1));
    EXPECT_FALSE(set.Remove(1));
    EXPECT_FALSE(set.Add(9));
    EXPECT_TRUE(set.Add(1));
    EXPECT_EQ(Members(set), (std::vector<int>{5, 9, 3, 1}));
}

} // namespace
