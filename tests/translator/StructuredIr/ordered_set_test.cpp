#include "Corvane.Graphics.Shader/StructuredIr/OrderedSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace
{

using Corvane::Graphics::Shader::StructuredIr::OrderedSet;

template <class T>
std::vector<T> Members(const OrderedSet<T> &set)
{
    return std::vector<T>(set.begin(), set.end());
}

// Random adds and removes of the values of(0) to of(values - 1) over sets that stay small and
// sets that grow large, checked after every step against a plain array in insertion order:
// membership, count, order, the copy.
template <class T, class Of>
void FollowInsertionOrder(Of of)
{
    struct Case {
        int values;
        int steps;
    } cases[] = {{4, 200}, {12, 500}, {300, 5000}, {3000, 20000}};
    std::mt19937 random(28);
    for (const Case &c : cases) {
        OrderedSet<T> set;
        std::vector<T> model;
        for (int step = 0; step < c.steps; step++) {
            const T value = of(static_cast<int>(random() % static_cast<unsigned>(c.values)));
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
        for (int value = 0; value < c.values; value++)
            ASSERT_EQ(set.Contains(of(value)),
                      std::find(model.begin(), model.end(), of(value)) != model.end());
        OrderedSet<T> copy = set;
        EXPECT_EQ(Members(copy), model);
        // A move takes the members, inline or not, and leaves an empty set that works on.
        OrderedSet<T> moved = std::move(copy);
        EXPECT_EQ(Members(moved), model);
        EXPECT_TRUE(copy.Empty());
        copy.Add(of(0));
        EXPECT_EQ(Members(copy), std::vector<T>{of(0)});
        EXPECT_EQ(set.Items(), model);
        for (const T &value : model)
            EXPECT_TRUE(set.Remove(value));
        EXPECT_TRUE(set.Empty());
        EXPECT_EQ(set.begin(), set.end());
    }
}

// Integers, and pointers to nodes (the tree's sets), whose addresses differ in their high bits
// only.
TEST(OrderedSet, FollowsInsertionOrderThroughAddsAndRemoves)
{
    FollowInsertionOrder<int>([](int value) { return value; });
    static struct Node {
        char bytes[48];
    } nodes[3000];
    FollowInsertionOrder<const Node *>([](int value) { return &nodes[value]; });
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
