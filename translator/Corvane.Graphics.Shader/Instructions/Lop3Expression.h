// Three-input lookup-table logic as a small expression of AND, OR, XOR and NOT: the table is
// brought by renaming, inverting and permuting the inputs (and inverting the output) to one of
// the tables whose expression is known.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

class Lop3Expression
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using EmitterContext = Translation::EmitterContext;

    Lop3Expression() = delete;

    // The value of the table over a, b and c; bit 4x + 2y + z of the table is the result for
    // the bits x of a, y of b and z of c.
    static Operand *GetFromTruthTable(EmitterContext &context, Operand *srcA, Operand *srcB,
                                      Operand *srcC, int imm);
    // The expression of one of the known tables over x, y and z; null, with nothing appended,
    // for any other table.
    static Operand *GetExpr(EmitterContext &context, int imm, Operand *x, Operand *y, Operand *z);
    // The byte whose bit dk is bit k of table.
    static int PermuteTable(int table, int d7, int d6, int d5, int d4, int d3, int d2, int d1,
                            int d0);
};

} // namespace Corvane::Graphics::Shader::Instructions
