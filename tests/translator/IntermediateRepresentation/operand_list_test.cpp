#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandList.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{

using namespace Corvane::Graphics::Shader::IntermediateRepresentation;

// Operands are only held by address here; these stand for them.
Operand *At(int index)
{
    static char places[64];
    return reinterpret_cast<Operand *>(&places[index]);
}

template <size_t N>
std::vector<Operand *> Items(const OperandList<N> &list)
{
    return std::vector<Operand *>(list.begin(), list.end());
}

// Inside and past the two places an operation keeps in place, every change keeps the order.
TEST(OperandList, ChangesKeepTheOrderInPlaceAndPastIt)
{
    OperandList<2> list{At(0)};
    list.push_back(At(1));
    EXPECT_EQ(Items(list), (std::vector<Operand *>{At(0), At(1)}));
    list.push_back(At(2));
    list.insert(list.begin() + 0, At(3));
    list.insert(list.begin() + 4, At(4));
    list.insert(list.begin() + 2, At(5));
    EXPECT_EQ(Items(list), (std::vector<Operand *>{At(3), At(0), At(5), At(1), At(2), At(4)}));
    list.erase(list.begin() + 0);
    list.erase(list.begin() + 4);
    list.erase(list.begin() + 1);
    EXPECT_EQ(Items(list), (std::vector<Operand *>{At(0), At(1), At(2)}));
    list[1] = At(6);
    EXPECT_EQ(list[1], At(6));
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back(At(7));
    EXPECT_EQ(Items(list), (std::vector<Operand *>{At(7)}));
}

// Copies and moves of a list kept in place and of a longer one hold the same operands; a
// list moved from is empty and usable.
TEST(OperandList, CopiesAndMovesHoldTheSameOperands)
{
    for (const std::vector<Operand *> &operands :
         {std::vector<Operand *>{}, std::vector<Operand *>{At(0), At(1)},
          std::vector<Operand *>{At(0), At(1), At(2), At(3), At(4)}}) {
        OperandList<2> original(operands);
        OperandList<2> copy(original);
        EXPECT_EQ(Items(copy), operands);
        OperandList<2> moved(std::move(original));
        EXPECT_EQ(Items(moved), operands);
        EXPECT_TRUE(original.empty());
        original.push_back(At(9));
        EXPECT_EQ(Items(original), (std::vector<Operand *>{At(9)}));
        OperandList<2> assigned{At(8), At(7), At(6)};
        assigned = moved;
        EXPECT_EQ(Items(assigned), operands);
        assigned = std::move(copy);
        EXPECT_EQ(Items(assigned), operands);
        EXPECT_TRUE(copy.empty());
    }
}

} // namespace
