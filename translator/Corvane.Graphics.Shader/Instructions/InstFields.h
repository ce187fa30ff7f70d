// The fields every Maxwell instruction word shares, read through the record of its form.
#pragma once

#include "Corvane.Graphics.Shader/Decoders/InstPatterns.h"

#include <cstdint>

namespace Corvane::Graphics::Shader::Instructions
{

// The base of every form record (InstFaddR and the others): holds one instruction word and
// offers the operand fields that the properties and the operand form of its form say it has.
// Every form has the guard predicate.
template <Decoders::InstForm Form>
class InstFields
{
    // What the form's patterns say of it; declared first, as the requires-clauses read them.
    static constexpr Decoders::InstProps Props = Decoders::PropsOf(Form);
    static constexpr Decoders::OperandForm Operands = Decoders::OperandsOf(Form);
    static constexpr bool HasConstantBuffer =
        Operands == Decoders::OperandForm::C || Operands == Decoders::OperandForm::Rc;

    static constexpr bool Has(Decoders::InstProps flag) { return Decoders::HasFlag(Props, flag); }

    static constexpr int DestPredShift =
        Decoders::PredicateDestinationShift(Decoders::PredicateDestination(Props));

  public:
    constexpr explicit InstFields(uint64_t word) : word_(word) {}

    constexpr uint64_t Word() const { return word_; }

    // Guard predicate (7 is PT, always) and its inversion.
    constexpr int Pred() const { return Int(16, 3); }
    constexpr bool PredInv() const { return Flag(19); }

    constexpr int Dest() const
        requires(Has(Decoders::InstProps::Rd))
    {
        return Int(0, 8);
    }
    constexpr int Dest2() const
        requires(Has(Decoders::InstProps::Rd2))
    {
        return Int(28, 8);
    }
    constexpr int SrcA() const
        requires(Has(Decoders::InstProps::Ra))
    {
        return Int(8, 8);
    }
    constexpr int SrcB() const
        requires(Has(Decoders::InstProps::Rb) || Operands == Decoders::OperandForm::R)
    {
        return Int(20, 8);
    }
    // The data register of attribute stores and reductions.
    constexpr int SrcData() const
        requires(Has(Decoders::InstProps::Rb2))
    {
        return Int(0, 8);
    }
    // In the Rc forms this register is operand B and the constant buffer operand C.
    constexpr int SrcC() const
        requires(Has(Decoders::InstProps::Rc))
    {
        return Int(39, 8);
    }

    constexpr int SrcPred() const
        requires(Has(Decoders::InstProps::Ps))
    {
        return Int(39, 3);
    }
    constexpr bool SrcPredInv() const
        requires(Has(Decoders::InstProps::Ps))
    {
        return Flag(42);
    }
    constexpr int DestPred() const
        requires(DestPredShift >= 0)
    {
        return Int(DestPredShift, 3);
    }
    // The second predicate destination of compare-and-set forms, which gets the negated result.
    constexpr int DestPredInv() const
        requires(Has(Decoders::InstProps::Pdn))
    {
        return Int(0, 3);
    }

    constexpr uint32_t Imm32() const
        requires(Operands == Decoders::OperandForm::Imm32)
    {
        return Bits(20, 32);
    }
    constexpr int CbufSlot() const
        requires(HasConstantBuffer)
    {
        return Int(34, 5);
    }
    // In 32-bit words.
    constexpr int CbufOffset() const
        requires(HasConstantBuffer)
    {
        return Int(20, 14);
    }

  protected:
    // The 20-bit immediate, unsigned: bits 20-38 with bit 56 as its bit 19. Records of the forms
    // that keep their immediate there make it public; the others (XMAD, the half-precision
    // and shift-funnel immediate forms) read narrower immediates of their own.
    constexpr uint32_t Imm20() const { return Bits(20, 19) | Bits(56, 1) << 19; }

    constexpr uint32_t Bits(int shift, int width) const
    {
        return static_cast<uint32_t>(word_ >> shift & ((uint64_t{1} << width) - 1));
    }
    constexpr int Int(int shift, int width) const { return static_cast<int>(Bits(shift, width)); }
    constexpr bool Flag(int bit) const { return (word_ >> bit & 1) != 0; }

  private:
    uint64_t word_;
};

} // namespace Corvane::Graphics::Shader::Instructions
