#include "Corvane.Graphics.Shader/StructuredIr/PointerMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{

using Corvane::Graphics::Shader::StructuredIr::PointerMap;

// Random adds and lookups, of keys stored and keys never stored, checked after every step
// against a standard map; through growth from empty to thousands of entries, and again after
// a clear reuses the grown array.
TEST(PointerMap, AgreesWithAStandardMapThroughGrowthAndClear)
{
    std::vector<int> keys(5000);
    std::vector<int> values(keys.size());
    std::mt19937 random(28);
    PointerMap<int, int> map;
    for (int round = 0; round < 2; round++) {
        std::unordered_map<const int *, int *> model;
        std::vector<size_t> order(keys.size());
        for (size_t at = 0; at < order.size(); at++)
            order[at] = at;
        std::shuffle(order.begin(), order.end(), random);
        for (size_t step = 0; step < order.size(); step++) {
            const int *key = &keys[order[step]];
            ASSERT_EQ(map.Find(key), nullptr);
            map.Add(key, &values[order[step]]);
            model.emplace(key, &values[order[step]]);
            const int *probe = &keys[random() % keys.size()];
            const auto found = model.find(probe);
            ASSERT_EQ(map.Find(probe), found != model.end() ? found->second : nullptr);
            ASSERT_EQ(map.Contains(probe), found != model.end());
            ASSERT_EQ(map.Count(), model.size());
        }
        for (size_t at = 0; at < keys.size(); at++)
            EXPECT_EQ(map.Find(&keys[at]), &values[at]);
        map.Clear();
        EXPECT_EQ(map.Count(), 0u);
        for (const int &key : keys)
            ASSERT_EQ(map.Find(&key), nullptr);
    }
}

// An empty map, never grown, finds nothing and clears.
TEST(PointerMap, EmptyMapFindsNothing)
{
    PointerMap<int, int> map;
    int key = 0;
    EXPECT_EQ(map.Find(&key), nullptr);
    EXPECT_FALSE(map.Contains(&key));
    map.Clear();
    EXPECT_EQ(map.Count(), 0u);
}

} // namespace
