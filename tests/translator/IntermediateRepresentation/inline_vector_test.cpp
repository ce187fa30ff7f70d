/*
 * Checks the inline vector against std::vector, first by a long random run of operations applied
 * to both, then by short tests of where the elements lie and of bounds checking. The random run
 * keeps two inline vectors, each with its own model, so that copies and swaps can be followed on
 * both sides. The inline count is a template argument, and small counts make the elements move
 * between inline and heap storage often.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{

using Corvane::Graphics::Shader::IntermediateRepresentation::InlineVector;

// Copies through begin and end, so each comparison also checks the iterators, and a mismatch
// prints as an ordinary vector.
template <class T, size_t N>
std::vector<T> Elements(const InlineVector<T, N> &values)
{
    return std::vector<T>(values.begin(), values.end());
}

// Random pushes, pops, erases, resizes, clears, copies and moves, checked after every step
// against a std::vector: the arrays cross the inline count both ways, and copies and moves go
// from inline arrays to heap ones and back.
template <size_t N>
void FollowAPlainVector(unsigned seed)
{
    // A fixed seed repeats the same steps on every run, so the step number in a failure is enough
    // to find the operation.
    std::mt19937 random(seed);
    InlineVector<int, N> values;
    std::vector<int> model;
    InlineVector<int, N> other;
    std::vector<int> otherModel;
    for (int step = 0; step < 20000; step++) {
        const int value = static_cast<int>(random() % 1000);
        switch (random() % 13) {
        case 0:
        case 1:
        case 2:
        case 3:
            values.push_back(value);
            model.push_back(value);
            break;
        case 4:
            if (!model.empty()) {
                // An element of the array itself, pushed while the array may grow.
                const size_t at = random() % model.size();
                // A full array has to grow here, so push_back must have read the value before it
                // gives up the old storage.
                values.push_back(values[at]);
                model.push_back(model[at]);
            }
            break;
        case 5:
            if (!model.empty()) {
                values.pop_back();
                model.pop_back();
            }
            break;
        case 6:
            if (!model.empty()) {
                const size_t first = random() % model.size();
                // The end may equal the start, which makes an empty range, and may reach the size:
                // with 5 elements and first 3, last is 3, 4 or 5.
                const size_t last = first + random() % (model.size() - first + 1);
                EXPECT_EQ(values.erase(values.begin() + first, values.begin() + last),
                          values.begin() + first);
                model.erase(model.begin() + static_cast<ptrdiff_t>(first),
                            model.begin() + static_cast<ptrdiff_t>(last));
            }
            break;
        case 7: {
            // Ranges from 0 to 2 * N + 2, for N of 4 from 0 to 10, so a resize can land on either
            // side of the inline count. Added elements must be zero, as in std::vector, even where
            // an erased value lay before.
            const size_t count = random() % (2 * N + 3);
            values.resize(count);
            model.resize(count);
            break;
        }
        case 8:
            // Clears on only one in eight of its draws, so that arrays get the chance to grow long
            // between clears.
            if (random() % 8 == 0) {
                values.clear();
                model.clear();
            }
            break;
        case 9:
            other = values;
            otherModel = model;
            break;
        case 10:
            // A swap is one move construction and two move assignments, often between an inline
            // array and a heap one.
            std::swap(values, other);
            std::swap(model, otherModel);
            break;
        case 12: {
            // Anywhere from the front to the end, an element of the array itself at times.
            const size_t at = random() % (model.size() + 1);
            const bool own = !model.empty() && random() % 2 == 0;
            const size_t from = own ? random() % model.size() : 0;
            // Read before either insertion, since inserting shifts the elements and the index
            // could then name another value.
            const int inserted = own ? model[from] : value;
            // When the inserted element lies at or behind the insertion point, it is itself
            // shifted, so insert must not read it after the shift.
            const int *place = values.insert(values.begin() + at, own ? values[from] : value);
            EXPECT_EQ(place, values.begin() + at);
            model.insert(model.begin() + static_cast<ptrdiff_t>(at), inserted);
            break;
        }
        case 11: {
            // The contents go out and come back, so the model has no step here. Both moved-from
            // arrays must be empty, and the local one must still take a new element.
            InlineVector<int, N> moved = std::move(values);
            ASSERT_TRUE(values.empty());
            values = std::move(moved);
            ASSERT_TRUE(moved.empty());
            moved.push_back(value);
            ASSERT_EQ(Elements(moved), std::vector<int>{value});
            break;
        }
        }
        ASSERT_EQ(values.size(), model.size()) << "step " << step;
        ASSERT_EQ(values.empty(), model.empty());
        ASSERT_GE(values.capacity(), values.size());
        ASSERT_EQ(Elements(values), model) << "step " << step;
        // The second array is checked on every step too, so that a copy sharing storage with its
        // source shows up as soon as one of them changes.
        ASSERT_EQ(Elements(other), otherModel) << "step " << step;
        if (!model.empty()) {
            ASSERT_EQ(values.back(), model.back());
            ASSERT_EQ(values.at(model.size() - 1), model.back());
        }
    }
}

TEST(InlineVector, FollowsAPlainVectorThroughEveryOperation)
{
    FollowAPlainVector<1>(1);
    FollowAPlainVector<2>(2);
    FollowAPlainVector<4>(4);
    FollowAPlainVector<16>(16);
}

// Up to the inline count the elements lie inside the array itself; past it they move to the
// heap, and a copy of a short array is inline again.
TEST(InlineVector, KeepsShortArraysInsideItself)
{
    // Three elements fill the inline count exactly, the last size that needs no heap.
    InlineVector<int, 3> values{7, 8, 9};
    // Compares the address of the elements with the bytes of the array object itself.
    const auto inside = [](const InlineVector<int, 3> &array) {
        const auto *self = reinterpret_cast<const char *>(&array);
        const auto *data = reinterpret_cast<const char *>(array.data());
        return data >= self && data < self + sizeof(array);
    };
    EXPECT_TRUE(inside(values));
    EXPECT_EQ(values.capacity(), 3u);
    values.push_back(10);
    EXPECT_FALSE(inside(values));
    values.pop_back();
    // The source has shrunk back to three elements but still lies on the heap; a copy picks its
    // storage by size, not by where the source lies.
    const InlineVector<int, 3> copy = values;
    EXPECT_TRUE(inside(copy));
    EXPECT_EQ(Elements(copy), (std::vector<int>{7, 8, 9}));
    const InlineVector<int, 3> moved = std::move(values);
    // A move takes over the heap storage as it is, even for three elements, and leaves the source
    // inline again.
    EXPECT_FALSE(inside(moved));
    EXPECT_TRUE(inside(values));
    EXPECT_EQ(Elements(moved), (std::vector<int>{7, 8, 9}));
}

TEST(InlineVector, AtPastTheEndThrows)
{
    InlineVector<int, 2> values{1, 2};
    EXPECT_EQ(values.at(1), 2);
    EXPECT_THROW(values.at(2), std::out_of_range);
    // The storage still has room for two elements, so this shows that the bound is the size and
    // not the capacity.
    values.clear();
    EXPECT_THROW(values.at(0), std::out_of_range);
}

} // namespace
