// Evaluation at translation time of operations whose sources are all constants.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// A folded operation becomes a Copy of one new 32-bit constant; booleans fold to -1 or 0.
// Integer instructions wrap and never trap: a division by 0 gives 0 and INT_MIN / -1 gives
// INT_MIN. A constant-buffer load at constant indices becomes the constant-buffer word it
// reads. Double-precision and unlisted instructions are left as they are. Rewrites one
// operation in place: keeps the def-use links (the operation leaves its old sources' users),
// the blocks, their order and edges, and the dominators and dominance frontiers.
class ConstantFolding
{
  public:
    using Operation = IntermediateRepresentation::Operation;

    ConstantFolding() = delete;

    static void RunPass(const ResourceManager &resourceManager, Operation *operation);

  private:
    // Every source is a Constant operand (true for an operation without sources).
    static bool AreAllSourcesConstant(const Operation *operation);
    static void FoldInteger(const ResourceManager &resourceManager, Operation *operation);
    // Operations with the 32-bit float flag, by their instruction code.
    static void FoldFloat(Operation *operation);

    using IntUnary = int32_t (*)(int32_t);
    using IntBinary = int32_t (*)(int32_t, int32_t);
    using IntTernary = int32_t (*)(int32_t, int32_t, int32_t);
    using IntPredicate = bool (*)(int32_t, int32_t);
    using FloatBinary = float (*)(float, float);
    using FloatTernary = float (*)(float, float, float);
    using FloatPredicate = bool (*)(float, float);

    static void EvaluateUnary(Operation *operation, IntUnary op);
    static void EvaluateBinary(Operation *operation, IntBinary op);
    static void EvaluateBinary(Operation *operation, IntPredicate op);
    static void EvaluateTernary(Operation *operation, IntTernary op);
    static void EvaluateFPBinary(Operation *operation, FloatBinary op);
    static void EvaluateFPBinary(Operation *operation, FloatPredicate op);
    static void EvaluateFPTernary(Operation *operation, FloatTernary op);
    static void EvaluateFPIsNan(Operation *operation);

    static void BitfieldExtractS32(Operation *operation);
    static void BitfieldExtractU32(Operation *operation);
    static void UnpackHalf2x16(Operation *operation);
    static void BitCount(Operation *operation);
    static void FoldConstantBufferLoad(const ResourceManager &resourceManager,
                                       Operation *operation);

    static int32_t Source(const Operation *operation, int index);
    static float SourceF(const Operation *operation, int index);
    static void TurnIntoConst(Operation *operation, int32_t value);
    static void TurnIntoConstF(Operation *operation, float value);
    static void TurnIntoBool(Operation *operation, bool value);
    // A constant minimum above the constant maximum of a Clamp fails the translation.
    static void CheckClampRange(const Operation *operation, bool minimumAboveMaximum);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
