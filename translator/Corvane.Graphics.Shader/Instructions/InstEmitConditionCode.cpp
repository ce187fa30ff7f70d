// The condition-code tests: a 5-bit code read as a boolean over the zero, sign, carry and
// overflow flags.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::RegisterType;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

namespace
{

// The flags in the order the expressions name them; reading a flag emits nothing.
struct Flags {
    Operand *Z = OperandHelper::Register(0, RegisterType::ConditionFlag);
    Operand *N = OperandHelper::Register(1, RegisterType::ConditionFlag);
    Operand *C = OperandHelper::Register(2, RegisterType::ConditionFlag);
    Operand *V = OperandHelper::Register(3, RegisterType::ConditionFlag);
};

} // namespace

// Operations are emitted from the inside of an expression out, left operand first. Codes 1-14
// follow the float comparisons (less, equal, less or equal, greater, not equal, greater or
// equal, ordered, unordered, then the unordered-or forms) on flags that a comparison set.
Operand *InstEmit::GetCondition(EmitterContext &context, uint32_t code, int32_t defaultValue)
{
    const Flags f;
    const auto Not = [&](Operand *a) { return Insts::BitwiseNot(context, a); };
    const auto And = [&](Operand *a, Operand *b) { return Insts::BitwiseAnd(context, a, b); };
    const auto Or = [&](Operand *a, Operand *b) { return Insts::BitwiseOr(context, a, b); };
    const auto Xor = [&](Operand *a, Operand *b) {
        return Insts::BitwiseExclusiveOr(context, a, b);
    };

    switch (code) {
    case 0:
        return OperandHelper::Const(0);
    case 1: {
        Operand *notZ = Not(f.Z);
        return Xor(And(f.N, notZ), f.V);
    }
    case 2: {
        Operand *notN = Not(f.N);
        return And(notN, f.Z);
    }
    case 3:
        return Xor(f.N, Or(f.Z, f.V));
    case 4:
        return Not(Or(Xor(f.N, f.V), f.Z));
    case 5:
        return Not(f.Z);
    case 6:
        return Not(Xor(f.N, f.V));
    case 7:
        return Not(And(f.N, f.Z));
    case 8:
        return And(f.N, f.Z);
    case 9:
        return Xor(f.N, f.V);
    case 10:
        return f.Z;
    case 11:
        return Or(Xor(f.N, f.V), f.Z);
    case 12: {
        Operand *notN = Not(f.N);
        Operand *vOrZ = Or(f.V, f.Z);
        return Xor(notN, vOrZ);
    }
    case 13: {
        Operand *notZ = Not(f.Z);
        return Or(f.N, notZ);
    }
    case 14: {
        Operand *notN = Not(f.N);
        return Xor(Or(notN, f.Z), f.V);
    }
    case 15:
        return OperandHelper::Const(-1);
    case 16:
        return Not(f.V);
    case 17:
        return Not(f.C);
    case 18:
        return Not(f.N);
    case 19: {
        Operand *notC = Not(f.C);
        return Or(f.Z, notC);
    }
    case 20: {
        Operand *notZ = Not(f.Z);
        return And(f.C, notZ);
    }
    case 21:
        return f.N;
    case 22:
        return f.C;
    case 23:
        return f.V;
    case 30:
        return Or(f.N, f.Z);
    case 31:
        return Not(Or(f.N, f.Z));
    default:
        return OperandHelper::Const(defaultValue);
    }
}

} // namespace Corvane::Graphics::Shader::Instructions
