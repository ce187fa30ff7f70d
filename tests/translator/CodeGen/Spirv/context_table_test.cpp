#include "Corvane.Graphics.Shader/CodeGen/Spirv/ContextTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using CodeGen::Spirv::ContextTable;

// Adds in random order of integers and of pointers (whose addresses differ in their high bits
// only), with a lookup of a stored or never stored key after each, checked against a plain map
// and a list in the order of adding; through growth to thousands of entries and again after a
// clear.
template <class Key, class Of>
void AgreeWithAPlainMap(Of of)
{
    for (const int size : {1, 7, 40, 5000}) {
        ContextTable<Key, int> table("keys");
        std::mt19937 random(28);
        for (int round = 0; round < 2; round++) {
            std::map<Key, int> model;
            std::vector<std::pair<Key, int>> order;
            std::vector<int> keys(static_cast<size_t>(size));
            for (int at = 0; at < size; at++)
                keys[static_cast<size_t>(at)] = at;
            std::shuffle(keys.begin(), keys.end(), random);
            for (const int key : keys) {
                table.Add(of(key), key + round);
                model.emplace(of(key), key + round);
                order.emplace_back(of(key), key + round);
                const Key probe = of(static_cast<int>(random() % (2u * size)));
                const auto found = model.find(probe);
                const int *value = table.Find(probe);
                ASSERT_EQ(value != nullptr, found != model.end()) << "size " << size;
                if (value != nullptr) {
                    ASSERT_EQ(*value, found->second);
                }
                ASSERT_EQ(table.Count(), model.size());
            }
            for (const auto &[key, value] : model)
                EXPECT_EQ(table.At(key), value);
            EXPECT_TRUE(std::equal(table.begin(), table.end(), order.begin(), order.end()));
            EXPECT_THROW(table.Add(of(keys[0]), 0), ArgumentException);
            EXPECT_THROW(table.At(of(size)), KeyNotFoundException);
            table.Clear();
            EXPECT_EQ(table.Count(), 0u);
            EXPECT_EQ(table.Find(of(keys[0])), nullptr);
        }
    }
}

TEST(ContextTable, AgreesWithAPlainMapThroughGrowthAndClear)
{
    AgreeWithAPlainMap<int>([](int key) { return key * 7 - 3; });
    static struct Node {
        char bytes[48];
    } nodes[10000];
    AgreeWithAPlainMap<const Node *>([](int key) -> const Node * { return &nodes[key]; });
}

} // namespace
