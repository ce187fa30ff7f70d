/*
 * Checks constant folding one operation at a time: the pass gets a single operation and, if it can
 * fold it, rewrites it in place as a Copy. A table pairs instructions and source bits with the
 * expected bits, or with none where the operation must stay. Integers and floats both travel as
 * int32_t, so results are compared bit for bit. Further tests cover a source that is not constant,
 * clamp limits in the wrong order, and constant-buffer loads, which turn into a copy of a
 * constant-buffer operand instead of a number.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/ConstantFolding.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Optimizations;
using Testing::FakeGpuAccessor;

constexpr int32_t IntMin = std::numeric_limits<int32_t>::min();

// Comparing bits instead of floats lets an expected NaN equal the result and keeps -0.0 apart from
// 0.0.
int32_t Bits(float value)
{
    return std::bit_cast<int32_t>(value);
}

struct FoldCase {
    const char *Name;
    Instruction Inst;
    std::vector<int32_t> Sources;
    // The constant the operation folds to; none when it must stay as it is.
    std::optional<int32_t> Result;
    // Selects the result of an instruction that has several. UnpackHalf2x16 uses 0 for the low
    // half and 1 for the high half.
    int32_t Index = 0;
};

class ConstantFoldingTest : public ::testing::Test
{
  protected:
    // The folded value of inst on constant sources, or none when the operation was kept.
    std::optional<int32_t> Fold(Instruction inst, const std::vector<int32_t> &values,
                                int32_t index = 0)
    {
        std::vector<Operand *> sources;
        for (int32_t value : values)
            sources.push_back(OperandHelper::Const(value));
        // The operation is in no block; the pass is handed the operation itself.
        Operation *operation = Operation::New(inst, OperandHelper::Local(), sources);
        operation->Index = index;
        ConstantFolding::RunPass(resources, operation);
        // No table entry starts out as a Copy, so finding one here means that the pass folded the
        // operation.
        if (operation->Inst != Instruction::Copy)
            return std::nullopt;
        // A fold must also drop the surplus sources: a clamp starts with three and has to end with
        // one.
        EXPECT_EQ(operation->SourcesCount(), 1);
        EXPECT_EQ(operation->GetSource(0)->Type(), OperandType::Constant);
        return operation->GetSource(0)->Value();
    }

    IrArena arena;
    FakeGpuAccessor accessor;
    ResourceReservations reservations{false, true};
    // Initialised from accessor and reservations, so it must stay declared after them.
    ResourceManager resources{ShaderStage::Compute, accessor, reservations};
};

TEST_F(ConstantFoldingTest, FoldsEveryListedInstruction)
{
    // Combined with an instruction to select 32-bit floats; without a type flag the sources are
    // integers. The unsigned comparison with this flag and the FP64 addition are expected to stay
    // unfolded.
    const Instruction F = Instruction::FP32;
    // Ordered comparisons and equality with NaN give 0, not-equal gives -1, and a clamp hands the
    // NaN through unchanged.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // True is -1 and false is 0. Integer arithmetic wraps, division by zero gives 0, and IntMin /
    // -1 gives IntMin, a quotient that int32_t cannot hold. Shift counts are taken modulo 32, so 1
    // << 33 is 2. A bitfield of offset 4 and width 4 in 0xF0 is 0xF, which sign-extends to -1;
    // width 0 takes everything from the offset up. In 0x4000'3C00 the low half is 1.0 and the high
    // half 2.0. Negating a float flips only the sign bit, so a NaN keeps its payload.
    const std::vector<FoldCase> cases = {
        {"add wraps", Instruction::Add, {0x7FFFFFFF, 1}, IntMin},
        {"bit count", Instruction::BitCount, {0xF0F0}, 8},
        {"bfe signed", Instruction::BitfieldExtractS32, {0xF0, 4, 4}, -1},
        {"bfe signed width 0", Instruction::BitfieldExtractS32, {0xF0, 4, 0}, 0xF},
        {"bfe unsigned", Instruction::BitfieldExtractU32, {0xF0, 4, 4}, 0xF},
        {"bfe unsigned width 0", Instruction::BitfieldExtractU32, {-16, 4, 0}, 0x0FFFFFFF},
        {"and", Instruction::BitwiseAnd, {0xFF00, 0x0FF0}, 0x0F00},
        {"xor", Instruction::BitwiseExclusiveOr, {0xFF00, 0x0FF0}, 0xF0F0},
        {"not", Instruction::BitwiseNot, {0}, -1},
        {"or", Instruction::BitwiseOr, {0xFF00, 0x0FF0}, 0xFFF0},
        {"clamp low", Instruction::Clamp, {-5, -2, 3}, -2},
        {"clamp high", Instruction::Clamp, {9, -2, 3}, 3},
        {"clamp unsigned", Instruction::ClampU32, {-1, 0, 3}, 3},
        {"equal", Instruction::CompareEqual, {4, 4}, -1},
        {"greater", Instruction::CompareGreater, {-1, 0}, 0},
        {"greater or equal", Instruction::CompareGreaterOrEqual, {0, 0}, -1},
        {"greater or equal unsigned", Instruction::CompareGreaterOrEqualU32, {-1, 0}, -1},
        {"greater unsigned", Instruction::CompareGreaterU32, {-1, 0}, -1},
        {"less", Instruction::CompareLess, {-1, 0}, -1},
        {"less or equal", Instruction::CompareLessOrEqual, {1, 0}, 0},
        {"less or equal unsigned", Instruction::CompareLessOrEqualU32, {-1, 0}, 0},
        {"less unsigned", Instruction::CompareLessU32, {-1, 0}, 0},
        {"not equal", Instruction::CompareNotEqual, {1, 2}, -1},
        {"divide truncates", Instruction::Divide, {-7, 2}, -3},
        {"divide by zero", Instruction::Divide, {5, 0}, 0},
        {"divide min by minus one", Instruction::Divide, {IntMin, -1}, IntMin},
        {"divide min by zero", Instruction::Divide, {IntMin, 0}, 0},
        {"maximum", Instruction::Maximum, {-1, 0}, 0},
        {"maximum unsigned", Instruction::MaximumU32, {-1, 0}, -1},
        {"minimum", Instruction::Minimum, {-1, 0}, -1},
        {"minimum unsigned", Instruction::MinimumU32, {-1, 0}, 0},
        {"multiply low bits", Instruction::Multiply, {0x10000, 0x10001}, 0x10000},
        {"multiply min", Instruction::Multiply, {IntMin, -1}, IntMin},
        {"negate", Instruction::Negate, {5}, -5},
        {"negate min", Instruction::Negate, {IntMin}, IntMin},
        {"shift left modulo 32", Instruction::ShiftLeft, {1, 33}, 2},
        {"shift right arithmetic", Instruction::ShiftRightS32, {-8, 1}, -4},
        {"shift right logical", Instruction::ShiftRightU32, {-8, 33}, 0x7FFFFFFC},
        {"subtract wraps", Instruction::Subtract, {IntMin, 1}, 0x7FFFFFFF},
        {"unpack low half", Instruction::UnpackHalf2x16, {0x4000'3C00}, Bits(1.0f), 0},
        {"unpack high half", Instruction::UnpackHalf2x16, {0x4000'3C00}, Bits(2.0f), 1},
        {"unpack subnormal", Instruction::UnpackHalf2x16, {0x8001}, Bits(-0x1p-24f), 0},
        {"unpack infinity", Instruction::UnpackHalf2x16, {0x7C00}, 0x7F800000, 0},
        {"unpack bad index", Instruction::UnpackHalf2x16, {0x3C00}, std::nullopt, 2},
        {"fadd", Instruction::Add | F, {Bits(1.5f), Bits(2.0f)}, Bits(3.5f)},
        {"fclamp", Instruction::Clamp | F, {Bits(5.0f), Bits(0.0f), Bits(1.0f)}, Bits(1.0f)},
        {"fclamp nan", Instruction::Clamp | F, {Bits(nan), Bits(0.0f), Bits(1.0f)}, Bits(nan)},
        {"fequal nan", Instruction::CompareEqual | F, {Bits(nan), Bits(nan)}, 0},
        {"fgreater", Instruction::CompareGreater | F, {Bits(2.0f), Bits(1.0f)}, -1},
        {"fgreater or equal nan", Instruction::CompareGreaterOrEqual | F, {Bits(nan), 0}, 0},
        {"fless", Instruction::CompareLess | F, {Bits(-1.0f), 0}, -1},
        {"fless or equal", Instruction::CompareLessOrEqual | F, {Bits(1.0f), 0}, 0},
        {"fnot equal nan", Instruction::CompareNotEqual | F, {Bits(nan), Bits(1.0f)}, -1},
        {"fdivide", Instruction::Divide | F, {Bits(1.0f), Bits(4.0f)}, Bits(0.25f)},
        {"fdivide by zero", Instruction::Divide | F, {Bits(1.0f), 0}, 0x7F800000},
        {"is nan", Instruction::IsNan | F, {Bits(nan)}, -1},
        {"is not nan", Instruction::IsNan | F, {Bits(1.0f)}, 0},
        {"fmultiply", Instruction::Multiply | F, {Bits(1.5f), Bits(2.0f)}, Bits(3.0f)},
        {"fnegate keeps nan payload",
         Instruction::Negate | F,
         {0x7FC00001},
         Bits(-0.0f) | 0x7FC00001},
        {"fsubtract", Instruction::Subtract | F, {Bits(1.0f), Bits(2.0f)}, Bits(-1.0f)},
        {"unsigned float compare", Instruction::CompareLessU32 | F, {0, 1}, std::nullopt},
        {"double add", Instruction::Add | Instruction::FP64, {0, 0}, std::nullopt},
        {"unlisted", Instruction::FindLSB, {8}, std::nullopt},
    };
    // EXPECT lets the loop go on after a mismatch, and the name tells which entry failed.
    for (const FoldCase &c : cases)
        EXPECT_EQ(Fold(c.Inst, c.Sources, c.Index), c.Result) << c.Name;
}

TEST_F(ConstantFoldingTest, NonConstantSourcesBlockTheFold)
{
    // One constant source is not enough: the pass has no value for the constant-buffer word, so
    // the addition must stay.
    Operation *withCbuf = Operation::New(Instruction::Add, OperandHelper::Local(),
                                         {OperandHelper::Cbuf(0, 1), OperandHelper::Const(2)});
    ConstantFolding::RunPass(resources, withCbuf);
    EXPECT_EQ(withCbuf->Inst, Instruction::Add);
}

TEST_F(ConstantFoldingTest, ClampWithMinimumAboveMaximumFails)
{
    // The same bits suit the three variants: 2.0f is 0x40000000 and 1.0f is 0x3F800000, so the
    // minimum is above the maximum as signed, unsigned and float alike.
    for (Instruction inst :
         {Instruction::Clamp, Instruction::ClampU32, Instruction::Clamp | Instruction::FP32})
        EXPECT_THROW(Fold(inst, {1, Bits(2.0f), Bits(1.0f)}), ArgumentException);
}

TEST_F(ConstantFoldingTest, ConstantBufferLoadBecomesItsWord)
{
    // The binding has to be requested first, because the pass needs the manager to know which slot
    // stands behind it.
    int binding = resources.GetConstantBufferBinding(1);
    // The sources are binding, field, vector and component. Each call builds a new operation,
    // since the pass changes the one it is given.
    auto load = [&](int field, int bindingUsed) {
        Operation *operation =
            Operation::New(Instruction::Load, StorageKind::ConstantBuffer, OperandHelper::Local(),
                           {OperandHelper::Const(bindingUsed), OperandHelper::Const(field),
                            OperandHelper::Const(3), OperandHelper::Const(2)});
        ConstantFolding::RunPass(resources, operation);
        return IrDump::Format(std::vector<Operation *>{operation});
    };
    // Vector 3, component 2 is word 3 * 4 + 2 = 14 of slot 1.
    EXPECT_EQ(load(0, binding), "%0 = Copy c1[14]\n");
    // Only field 0 is turned into a word; a load of field 1 stays as it was.
    EXPECT_EQ(load(1, binding),
              "%0 = Load ConstantBuffer " + std::to_string(binding) + ", 1, 3, 2\n");
    // No slot was given this binding, so the load has nothing to become and stays.
    EXPECT_EQ(load(0, binding + 5),
              "%0 = Load ConstantBuffer " + std::to_string(binding + 5) + ", 0, 3, 2\n");
}

} // namespace
