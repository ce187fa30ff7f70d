// One record per Maxwell instruction form, named Inst + the form (InstFaddR): a view of one
// instruction word with an accessor per field. The shared operand fields come from InstFields;
// each record adds the fields of its own form, at the bits that form keeps them. Where forms of
// one instruction keep fields at the same bits, a template per instruction (FfmaFields) holds
// them once and the records of those forms derive from it.
#pragma once

#include "Corvane.Graphics.Shader/Instructions/InstEnums.h"
#include "Corvane.Graphics.Shader/Instructions/InstFields.h"
#include "Corvane.Graphics.Shader/Instructions/InstIntEnums.h"

#include <cstdint>

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::InstForm;

struct InstAl2p : InstFields<InstForm::Al2p> {
    using InstFields::InstFields;
    constexpr uint32_t Offset() const { return Bits(20, 11); }
};

struct InstAld : InstFields<InstForm::Ald> {
    using InstFields::InstFields;
    constexpr bool O() const { return Flag(32); }
    constexpr uint32_t Offset() const { return Bits(20, 11); }
    constexpr bool P() const { return Flag(31); }
    constexpr uint32_t Size() const { return Bits(47, 2); }
    // The register with the vertex index.
    constexpr int SrcVertex() const { return Int(39, 8); }
};

struct InstAst : InstFields<InstForm::Ast> {
    using InstFields::InstFields;
    constexpr uint32_t Offset() const { return Bits(20, 11); }
    constexpr bool P() const { return Flag(31); }
    constexpr uint32_t Size() const { return Bits(47, 2); }
};

struct InstAtom : InstFields<InstForm::Atom> {
    using InstFields::InstFields;
    constexpr Instructions::AtomSize Size() const
    {
        return static_cast<Instructions::AtomSize>(Bits(49, 3));
    }
    constexpr Instructions::AtomOp Op() const
    {
        return static_cast<Instructions::AtomOp>(Bits(52, 4));
    }
    // Signed, in bytes.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(28, 20) << 12) >> 12; }
    constexpr bool E() const { return Flag(48); }
};

struct InstAtomCas : InstFields<InstForm::AtomCas> {
    using InstFields::InstFields;
};

struct InstAtoms : InstFields<InstForm::Atoms> {
    using InstFields::InstFields;
    // 0 U32, 1 S32, 2 U64, 3 S64.
    constexpr uint32_t Size() const { return Bits(28, 2); }
    constexpr Instructions::AtomOp Op() const
    {
        return static_cast<Instructions::AtomOp>(Bits(52, 4));
    }
    // Signed, in 32-bit words.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(30, 22) << 10) >> 10; }
};

struct InstAtomsCas : InstFields<InstForm::AtomsCas> {
    using InstFields::InstFields;
};

struct InstB2r : InstFields<InstForm::B2r> {
    using InstFields::InstFields;
};

struct InstBar : InstFields<InstForm::Bar> {
    using InstFields::InstFields;
    constexpr uint32_t Mode() const { return Bits(32, 3); }
};

// The fields that the BfeR, BfeI and BfeC forms keep at the same bits.
template <InstForm Form>
struct BfeFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool Signed() const { return this->Flag(48); }
    constexpr bool Brev() const { return this->Flag(40); }
};

struct InstBfeR : BfeFields<InstForm::BfeR> {
    using BfeFields::BfeFields;
};

struct InstBfeI : BfeFields<InstForm::BfeI> {
    using BfeFields::BfeFields;
    using InstFields::Imm20;
};

struct InstBfeC : BfeFields<InstForm::BfeC> {
    using BfeFields::BfeFields;
};

struct InstBfiR : InstFields<InstForm::BfiR> {
    using InstFields::InstFields;
};

struct InstBfiI : InstFields<InstForm::BfiI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstBfiC : InstFields<InstForm::BfiC> {
    using InstFields::InstFields;
};

struct InstBfiRc : InstFields<InstForm::BfiRc> {
    using InstFields::InstFields;
};

struct InstBpt : InstFields<InstForm::Bpt> {
    using InstFields::InstFields;
};

// The relative target of the branch and the stack-pushing forms: BRA, BRX, CAL, PBK, PCNT and SSY.
template <InstForm Form>
struct BranchFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    // Signed, in bytes, from the address of the next instruction.
    constexpr int32_t BranchOffset() const
    {
        return static_cast<int32_t>(this->Bits(20, 24) << 8) >> 8;
    }
};

struct InstBra : BranchFields<InstForm::Bra> {
    using BranchFields::BranchFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
    // The target is read from a constant buffer.
    constexpr bool Ca() const { return Flag(5); }
};

struct InstBrk : InstFields<InstForm::Brk> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

struct InstBrx : BranchFields<InstForm::Brx> {
    using BranchFields::BranchFields;
};

struct InstCal : BranchFields<InstForm::Cal> {
    using BranchFields::BranchFields;
    // The target is read from a constant buffer.
    constexpr bool Ca() const { return Flag(5); }
    // The .INC modifier, which the console's compiler sets on its ordinary calls.
    constexpr bool Inc() const { return Flag(6); }
};

struct InstCctl : InstFields<InstForm::Cctl> {
    using InstFields::InstFields;
};

struct InstCctll : InstFields<InstForm::Cctll> {
    using InstFields::InstFields;
};

struct InstCctlt : InstFields<InstForm::Cctlt> {
    using InstFields::InstFields;
};

struct InstCont : InstFields<InstForm::Cont> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

struct InstCset : InstFields<InstForm::Cset> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(8, 5); }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(Bits(45, 2));
    }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(44); }
};

struct InstCsetp : InstFields<InstForm::Csetp> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(8, 5); }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(Bits(45, 2));
    }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstCs2r : InstFields<InstForm::Cs2r> {
    using InstFields::InstFields;
};

// The fields that the DaddR, DaddI and DaddC forms keep at the same bits.
template <InstForm Form>
struct DaddFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegA() const { return this->Flag(48); }
    constexpr bool AbsA() const { return this->Flag(46); }
    constexpr bool NegB() const { return this->Flag(45); }
};

struct InstDaddR : DaddFields<InstForm::DaddR> {
    using DaddFields::DaddFields;
};

struct InstDaddI : DaddFields<InstForm::DaddI> {
    using DaddFields::DaddFields;
    using InstFields::Imm20;
};

struct InstDaddC : DaddFields<InstForm::DaddC> {
    using DaddFields::DaddFields;
};

struct InstDepbar : InstFields<InstForm::Depbar> {
    using InstFields::InstFields;
};

// The fields that the DfmaR, DfmaI, DfmaC and DfmaRc forms keep at the same bits.
template <InstForm Form>
struct DfmaFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool NegC() const { return this->Flag(49); }
    constexpr bool NegA() const { return this->Flag(48); }
};

struct InstDfmaR : DfmaFields<InstForm::DfmaR> {
    using DfmaFields::DfmaFields;
};

struct InstDfmaI : DfmaFields<InstForm::DfmaI> {
    using DfmaFields::DfmaFields;
    using InstFields::Imm20;
};

struct InstDfmaC : DfmaFields<InstForm::DfmaC> {
    using DfmaFields::DfmaFields;
};

struct InstDfmaRc : DfmaFields<InstForm::DfmaRc> {
    using DfmaFields::DfmaFields;
};

// The fields that the DmnmxR, DmnmxI and DmnmxC forms keep at the same bits.
template <InstForm Form>
struct DmnmxFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegA() const { return this->Flag(48); }
    constexpr bool AbsA() const { return this->Flag(46); }
    constexpr bool NegB() const { return this->Flag(45); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstDmnmxR : DmnmxFields<InstForm::DmnmxR> {
    using DmnmxFields::DmnmxFields;
};

struct InstDmnmxI : DmnmxFields<InstForm::DmnmxI> {
    using DmnmxFields::DmnmxFields;
    using InstFields::Imm20;
};

struct InstDmnmxC : DmnmxFields<InstForm::DmnmxC> {
    using DmnmxFields::DmnmxFields;
};

// The fields that the DmulR, DmulI and DmulC forms keep at the same bits.
template <InstForm Form>
struct DmulFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool NegA() const { return this->Flag(48); }
};

struct InstDmulR : DmulFields<InstForm::DmulR> {
    using DmulFields::DmulFields;
};

struct InstDmulI : DmulFields<InstForm::DmulI> {
    using DmulFields::DmulFields;
    using InstFields::Imm20;
};

struct InstDmulC : DmulFields<InstForm::DmulC> {
    using DmulFields::DmulFields;
};

// The fields that the DsetR, DsetI and DsetC forms keep at the same bits.
template <InstForm Form>
struct DsetFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(this->Bits(48, 4));
    }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(this->Bits(45, 2));
    }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool AbsA() const { return this->Flag(54); }
    constexpr bool NegB() const { return this->Flag(53); }
    constexpr bool BVal() const { return this->Flag(52); }
    constexpr bool AbsB() const { return this->Flag(44); }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstDsetR : DsetFields<InstForm::DsetR> {
    using DsetFields::DsetFields;
};

struct InstDsetI : DsetFields<InstForm::DsetI> {
    using DsetFields::DsetFields;
    using InstFields::Imm20;
};

struct InstDsetC : DsetFields<InstForm::DsetC> {
    using DsetFields::DsetFields;
};

// The fields that the DsetpR, DsetpI and DsetpC forms keep at the same bits.
template <InstForm Form>
struct DsetpFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(this->Bits(48, 4));
    }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(this->Bits(45, 2));
    }
    constexpr bool AbsA() const { return this->Flag(7); }
    constexpr bool NegB() const { return this->Flag(6); }
    constexpr bool AbsB() const { return this->Flag(44); }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstDsetpR : DsetpFields<InstForm::DsetpR> {
    using DsetpFields::DsetpFields;
};

struct InstDsetpI : DsetpFields<InstForm::DsetpI> {
    using DsetpFields::DsetpFields;
    using InstFields::Imm20;
};

struct InstDsetpC : DsetpFields<InstForm::DsetpC> {
    using DsetpFields::DsetpFields;
};

struct InstExit : InstFields<InstForm::Exit> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

// The fields that the F2fR, F2fI and F2fC forms keep at the same bits.
template <InstForm Form>
struct F2fFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::DstFmt SrcFmt() const
    {
        return static_cast<Instructions::DstFmt>(this->Bits(10, 2));
    }
    constexpr Instructions::DstFmt DstFmt() const
    {
        return static_cast<Instructions::DstFmt>(this->Bits(8, 2));
    }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegB() const { return this->Flag(45); }
    constexpr uint32_t RoundMode() const { return this->Bits(39, 2) | this->Bits(42, 1) << 2; }
    constexpr bool Sh() const { return this->Flag(41); }
    constexpr bool Sat() const { return this->Flag(50); }
};

struct InstF2fR : F2fFields<InstForm::F2fR> {
    using F2fFields::F2fFields;
};

struct InstF2fI : F2fFields<InstForm::F2fI> {
    using F2fFields::F2fFields;
    using InstFields::Imm20;
};

struct InstF2fC : F2fFields<InstForm::F2fC> {
    using F2fFields::F2fFields;
};

// The fields that the F2iR, F2iI and F2iC forms keep at the same bits.
template <InstForm Form>
struct F2iFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::DstFmt SrcFmt() const
    {
        return static_cast<Instructions::DstFmt>(this->Bits(10, 2));
    }
    constexpr uint32_t RoundMode() const { return this->Bits(39, 2); }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegB() const { return this->Flag(45); }
    constexpr bool Sh() const { return this->Flag(41); }
    constexpr uint32_t IDstFmt() const { return this->Bits(8, 2) | this->Bits(12, 1) << 2; }
};

struct InstF2iR : F2iFields<InstForm::F2iR> {
    using F2iFields::F2iFields;
};

struct InstF2iI : F2iFields<InstForm::F2iI> {
    using F2iFields::F2iFields;
    using InstFields::Imm20;
};

struct InstF2iC : F2iFields<InstForm::F2iC> {
    using F2iFields::F2iFields;
};

// The fields that the FaddR, FaddI and FaddC forms keep at the same bits.
template <InstForm Form>
struct FaddFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool Sat() const { return this->Flag(50); }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegA() const { return this->Flag(48); }
    constexpr bool AbsA() const { return this->Flag(46); }
    constexpr bool NegB() const { return this->Flag(45); }
};

struct InstFaddR : FaddFields<InstForm::FaddR> {
    using FaddFields::FaddFields;
};

struct InstFaddI : FaddFields<InstForm::FaddI> {
    using FaddFields::FaddFields;
    using InstFields::Imm20;
};

struct InstFaddC : FaddFields<InstForm::FaddC> {
    using FaddFields::FaddFields;
};

struct InstFadd32i : InstFields<InstForm::Fadd32i> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(52); }
    constexpr bool AbsB() const { return Flag(57); }
    constexpr bool NegA() const { return Flag(56); }
    constexpr bool AbsA() const { return Flag(54); }
    constexpr bool NegB() const { return Flag(53); }
};

struct InstFchkR : InstFields<InstForm::FchkR> {
    using InstFields::InstFields;
};

struct InstFchkI : InstFields<InstForm::FchkI> {
    using InstFields::InstFields;
};

struct InstFchkC : InstFields<InstForm::FchkC> {
    using InstFields::InstFields;
};

struct InstFcmpR : InstFields<InstForm::FcmpR> {
    using InstFields::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(48, 4));
    }
};

struct InstFcmpI : InstFields<InstForm::FcmpI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(48, 4));
    }
};

struct InstFcmpC : InstFields<InstForm::FcmpC> {
    using InstFields::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(48, 4));
    }
};

struct InstFcmpRc : InstFields<InstForm::FcmpRc> {
    using InstFields::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(48, 4));
    }
};

// The fields that the FfmaR, FfmaI, FfmaC and FfmaRc forms keep at the same bits.
template <InstForm Form>
struct FfmaFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool NegA() const { return this->Flag(48); }
    constexpr bool NegC() const { return this->Flag(49); }
    constexpr bool Sat() const { return this->Flag(50); }
};

struct InstFfmaR : FfmaFields<InstForm::FfmaR> {
    using FfmaFields::FfmaFields;
};

struct InstFfmaI : FfmaFields<InstForm::FfmaI> {
    using FfmaFields::FfmaFields;
    using InstFields::Imm20;
};

struct InstFfmaC : FfmaFields<InstForm::FfmaC> {
    using FfmaFields::FfmaFields;
};

struct InstFfmaRc : FfmaFields<InstForm::FfmaRc> {
    using FfmaFields::FfmaFields;
};

struct InstFfma32i : InstFields<InstForm::Ffma32i> {
    using InstFields::InstFields;
    constexpr bool NegC() const { return Flag(57); }
    constexpr bool NegA() const { return Flag(56); }
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool WriteCC() const { return Flag(52); }
};

// The fields that the FloR, FloI and FloC forms keep at the same bits.
template <InstForm Form>
struct FloFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool Signed() const { return this->Flag(48); }
    constexpr bool Sh() const { return this->Flag(41); }
    constexpr bool NegB() const { return this->Flag(40); }
};

struct InstFloR : FloFields<InstForm::FloR> {
    using FloFields::FloFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstFloI : FloFields<InstForm::FloI> {
    using FloFields::FloFields;
    using InstFields::Imm20;
};

struct InstFloC : FloFields<InstForm::FloC> {
    using FloFields::FloFields;
};

// The fields that the FmnmxR, FmnmxI and FmnmxC forms keep at the same bits.
template <InstForm Form>
struct FmnmxFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegA() const { return this->Flag(48); }
    constexpr bool AbsA() const { return this->Flag(46); }
    constexpr bool NegB() const { return this->Flag(45); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstFmnmxR : FmnmxFields<InstForm::FmnmxR> {
    using FmnmxFields::FmnmxFields;
};

struct InstFmnmxI : FmnmxFields<InstForm::FmnmxI> {
    using FmnmxFields::FmnmxFields;
    using InstFields::Imm20;
};

struct InstFmnmxC : FmnmxFields<InstForm::FmnmxC> {
    using FmnmxFields::FmnmxFields;
};

// The fields that the FmulR, FmulI and FmulC forms keep at the same bits.
template <InstForm Form>
struct FmulFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::MultiplyScale Scale() const
    {
        return static_cast<Instructions::MultiplyScale>(this->Bits(41, 3));
    }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool NegA() const { return this->Flag(48); }
    constexpr bool Sat() const { return this->Flag(50); }
};

struct InstFmulR : FmulFields<InstForm::FmulR> {
    using FmulFields::FmulFields;
};

struct InstFmulI : FmulFields<InstForm::FmulI> {
    using FmulFields::FmulFields;
    using InstFields::Imm20;
};

struct InstFmulC : FmulFields<InstForm::FmulC> {
    using FmulFields::FmulFields;
};

struct InstFmul32i : InstFields<InstForm::Fmul32i> {
    using InstFields::InstFields;
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool WriteCC() const { return Flag(52); }
};

// The fields that the FsetR, FsetI and FsetC forms keep at the same bits.
template <InstForm Form>
struct FsetFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(this->Bits(48, 4));
    }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(this->Bits(45, 2));
    }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool NegB() const { return this->Flag(53); }
    constexpr bool AbsA() const { return this->Flag(54); }
    constexpr bool AbsB() const { return this->Flag(44); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
    constexpr bool BVal() const { return this->Flag(52); }
};

struct InstFsetR : FsetFields<InstForm::FsetR> {
    using FsetFields::FsetFields;
};

struct InstFsetI : FsetFields<InstForm::FsetI> {
    using FsetFields::FsetFields;
    using InstFields::Imm20;
};

struct InstFsetC : FsetFields<InstForm::FsetC> {
    using FsetFields::FsetFields;
};

// The fields that the FsetpR, FsetpI and FsetpC forms keep at the same bits.
template <InstForm Form>
struct FsetpFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(this->Bits(48, 4));
    }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(this->Bits(45, 2));
    }
    constexpr bool AbsA() const { return this->Flag(7); }
    constexpr bool NegB() const { return this->Flag(6); }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool AbsB() const { return this->Flag(44); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstFsetpR : FsetpFields<InstForm::FsetpR> {
    using FsetpFields::FsetpFields;
};

struct InstFsetpI : FsetpFields<InstForm::FsetpI> {
    using FsetpFields::FsetpFields;
    using InstFields::Imm20;
};

struct InstFsetpC : FsetpFields<InstForm::FsetpC> {
    using FsetpFields::FsetpFields;
};

struct InstFswzadd : InstFields<InstForm::Fswzadd> {
    using InstFields::InstFields;
    constexpr int PnWord() const { return Int(28, 8); }
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstGetcrsptr : InstFields<InstForm::Getcrsptr> {
    using InstFields::InstFields;
};

struct InstGetlmembase : InstFields<InstForm::Getlmembase> {
    using InstFields::InstFields;
};

// The fields that the Hadd2R, Hadd2I and Hadd2C forms keep at the same bits.
template <InstForm Form>
struct Hadd2Fields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(this->Bits(47, 2));
    }
    constexpr Instructions::OFmt OFmt() const
    {
        return static_cast<Instructions::OFmt>(this->Bits(49, 2));
    }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool AbsA() const { return this->Flag(44); }
};

struct InstHadd2R : Hadd2Fields<InstForm::Hadd2R> {
    using Hadd2Fields::Hadd2Fields;
    constexpr Instructions::HalfSwizzle BSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(28, 2));
    }
    constexpr bool AbsB() const { return Flag(30); }
    constexpr bool NegB() const { return Flag(31); }
    constexpr bool Sat() const { return Flag(32); }
};

struct InstHadd2I : Hadd2Fields<InstForm::Hadd2I> {
    using Hadd2Fields::Hadd2Fields;
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHadd2C : Hadd2Fields<InstForm::Hadd2C> {
    using Hadd2Fields::Hadd2Fields;
    constexpr bool NegB() const { return Flag(56); }
    constexpr bool AbsB() const { return Flag(54); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHadd232i : InstFields<InstForm::Hadd232i> {
    using InstFields::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(53, 2));
    }
    constexpr bool NegA() const { return Flag(56); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHfma2R : InstFields<InstForm::Hfma2R> {
    using InstFields::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(47, 2));
    }
    constexpr Instructions::OFmt OFmt() const
    {
        return static_cast<Instructions::OFmt>(Bits(49, 2));
    }
    constexpr Instructions::HalfSwizzle BSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(28, 2));
    }
    constexpr bool NegB() const { return Flag(31); }
    constexpr Instructions::HalfSwizzle CSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(35, 2));
    }
    constexpr bool NegC() const { return Flag(30); }
    constexpr bool Sat() const { return Flag(32); }
};

// The fields that the Hfma2I, Hfma2C and Hfma2Rc forms keep at the same bits.
template <InstForm Form>
struct Hfma2Fields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(this->Bits(47, 2));
    }
    constexpr Instructions::OFmt OFmt() const
    {
        return static_cast<Instructions::OFmt>(this->Bits(49, 2));
    }
    constexpr bool NegC() const { return this->Flag(51); }
    constexpr bool Sat() const { return this->Flag(52); }
};

struct InstHfma2I : Hfma2Fields<InstForm::Hfma2I> {
    using Hfma2Fields::Hfma2Fields;
    constexpr Instructions::HalfSwizzle CSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(53, 2));
    }
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
};

struct InstHfma2C : Hfma2Fields<InstForm::Hfma2C> {
    using Hfma2Fields::Hfma2Fields;
    constexpr Instructions::HalfSwizzle CSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(53, 2));
    }
    constexpr bool NegA() const { return Flag(56); }
};

struct InstHfma2Rc : Hfma2Fields<InstForm::Hfma2Rc> {
    using Hfma2Fields::Hfma2Fields;
    constexpr Instructions::HalfSwizzle CSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(53, 2));
    }
    constexpr bool NegA() const { return Flag(56); }
};

struct InstHfma232i : InstFields<InstForm::Hfma232i> {
    using InstFields::InstFields;
    // Above the 32-bit immediate (bits 20-51), where the other 32-bit half forms keep theirs.
    constexpr bool NegC() const { return Flag(52); }
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(53, 2));
    }
};

struct InstHmul2R : InstFields<InstForm::Hmul2R> {
    using InstFields::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(47, 2));
    }
    constexpr Instructions::OFmt OFmt() const
    {
        return static_cast<Instructions::OFmt>(Bits(49, 2));
    }
    constexpr Instructions::HalfSwizzle BSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(28, 2));
    }
    constexpr bool AbsB() const { return Flag(30); }
    constexpr bool NegB() const { return Flag(31); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool Sat() const { return Flag(32); }
};

// The fields that the Hmul2I and Hmul2C forms keep at the same bits.
template <InstForm Form>
struct Hmul2Fields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(this->Bits(47, 2));
    }
    constexpr Instructions::OFmt OFmt() const
    {
        return static_cast<Instructions::OFmt>(this->Bits(49, 2));
    }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool AbsA() const { return this->Flag(44); }
    constexpr bool Sat() const { return this->Flag(52); }
};

struct InstHmul2I : Hmul2Fields<InstForm::Hmul2I> {
    using Hmul2Fields::Hmul2Fields;
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
};

struct InstHmul2C : Hmul2Fields<InstForm::Hmul2C> {
    using Hmul2Fields::Hmul2Fields;
    constexpr bool AbsB() const { return Flag(54); }
};

struct InstHmul232i : InstFields<InstForm::Hmul232i> {
    using InstFields::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(53, 2));
    }
    constexpr bool Sat() const { return Flag(52); }
};

// The fields that the Hset2R, Hset2I and Hset2C forms keep at the same bits.
template <InstForm Form>
struct Hset2Fields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(this->Bits(47, 2));
    }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(this->Bits(45, 2));
    }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool AbsA() const { return this->Flag(44); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstHset2R : Hset2Fields<InstForm::Hset2R> {
    using Hset2Fields::Hset2Fields;
    constexpr Instructions::HalfSwizzle BSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(28, 2));
    }
    constexpr bool AbsB() const { return Flag(30); }
    constexpr bool NegB() const { return Flag(31); }
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(35, 4));
    }
    constexpr bool Bval() const { return Flag(49); }
};

struct InstHset2I : Hset2Fields<InstForm::Hset2I> {
    using Hset2Fields::Hset2Fields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(49, 4));
    }
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool Bval() const { return Flag(53); }
};

struct InstHset2C : Hset2Fields<InstForm::Hset2C> {
    using Hset2Fields::Hset2Fields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(49, 4));
    }
    constexpr bool NegB() const { return Flag(56); }
    constexpr bool Bval() const { return Flag(53); }
};

// The fields that the Hsetp2R, Hsetp2I and Hsetp2C forms keep at the same bits.
template <InstForm Form>
struct Hsetp2Fields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::HalfSwizzle ASwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(this->Bits(47, 2));
    }
    constexpr Instructions::BoolOp BoolOp() const
    {
        return static_cast<Instructions::BoolOp>(this->Bits(45, 2));
    }
    constexpr bool NegA() const { return this->Flag(43); }
    constexpr bool AbsA() const { return this->Flag(44); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstHsetp2R : Hsetp2Fields<InstForm::Hsetp2R> {
    using Hsetp2Fields::Hsetp2Fields;
    constexpr Instructions::HalfSwizzle BSwizzle() const
    {
        return static_cast<Instructions::HalfSwizzle>(Bits(28, 2));
    }
    constexpr bool AbsB() const { return Flag(30); }
    constexpr bool NegB() const { return Flag(31); }
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(35, 4));
    }
    constexpr bool HAnd() const { return Flag(49); }
};

struct InstHsetp2I : Hsetp2Fields<InstForm::Hsetp2I> {
    using Hsetp2Fields::Hsetp2Fields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(49, 4));
    }
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool HAnd() const { return Flag(53); }
};

struct InstHsetp2C : Hsetp2Fields<InstForm::Hsetp2C> {
    using Hsetp2Fields::Hsetp2Fields;
    constexpr Instructions::FComp FComp() const
    {
        return static_cast<Instructions::FComp>(Bits(49, 4));
    }
    constexpr bool NegB() const { return Flag(56); }
    constexpr bool AbsB() const { return Flag(54); }
    constexpr bool HAnd() const { return Flag(53); }
};

// The fields that the I2fR, I2fI and I2fC forms keep at the same bits.
template <InstForm Form>
struct I2fFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::DstFmt DstFmt() const
    {
        return static_cast<Instructions::DstFmt>(this->Bits(8, 2));
    }
    constexpr uint32_t ByteSel() const { return this->Bits(41, 2); }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegB() const { return this->Flag(45); }
    constexpr uint32_t ISrcFmt() const { return this->Bits(10, 2) | this->Bits(13, 1) << 2; }
};

struct InstI2fR : I2fFields<InstForm::I2fR> {
    using I2fFields::I2fFields;
};

struct InstI2fI : I2fFields<InstForm::I2fI> {
    using I2fFields::I2fFields;
    using InstFields::Imm20;
};

struct InstI2fC : I2fFields<InstForm::I2fC> {
    using I2fFields::I2fFields;
};

// The fields that the I2iR, I2iI and I2iC forms keep at the same bits.
template <InstForm Form>
struct I2iFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr uint32_t ByteSel() const { return this->Bits(41, 2); }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool Sat() const { return this->Flag(50); }
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegB() const { return this->Flag(45); }
    constexpr uint32_t IDstFmt() const { return this->Bits(8, 2) | this->Bits(12, 1) << 2; }
    constexpr uint32_t ISrcFmt() const { return this->Bits(10, 2) | this->Bits(13, 1) << 2; }
};

struct InstI2iR : I2iFields<InstForm::I2iR> {
    using I2iFields::I2iFields;
};

struct InstI2iI : I2iFields<InstForm::I2iI> {
    using I2iFields::I2iFields;
    using InstFields::Imm20;
};

struct InstI2iC : I2iFields<InstForm::I2iC> {
    using I2iFields::I2iFields;
};

// The fields that the IaddR, IaddI and IaddC forms keep at the same bits.
template <InstForm Form>
struct IaddFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(this->Int(48, 2));
    }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool X() const { return this->Flag(43); }
};

struct InstIaddR : IaddFields<InstForm::IaddR> {
    using IaddFields::IaddFields;
};

struct InstIaddI : IaddFields<InstForm::IaddI> {
    using IaddFields::IaddFields;
    using InstFields::Imm20;
};

struct InstIaddC : IaddFields<InstForm::IaddC> {
    using IaddFields::IaddFields;
    constexpr bool Sat() const { return Flag(50); }
};

struct InstIadd32i : InstFields<InstForm::Iadd32i> {
    using InstFields::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(Int(55, 2));
    }
    constexpr bool Sat() const { return Flag(54); }
    constexpr bool WriteCC() const { return Flag(52); }
    constexpr bool X() const { return Flag(53); }
};

// The fields that the Iadd3R, Iadd3I and Iadd3C forms keep at the same bits.
template <InstForm Form>
struct Iadd3Fields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool NegA() const { return this->Flag(51); }
    constexpr bool NegB() const { return this->Flag(50); }
    constexpr bool NegC() const { return this->Flag(49); }
};

struct InstIadd3R : Iadd3Fields<InstForm::Iadd3R> {
    using Iadd3Fields::Iadd3Fields;
    constexpr Instructions::Lrs LrsMode() const
    {
        return static_cast<Instructions::Lrs>(Int(37, 2));
    }
    constexpr HalfSelect ASelect() const { return static_cast<HalfSelect>(Int(35, 2)); }
    constexpr HalfSelect BSelect() const { return static_cast<HalfSelect>(Int(33, 2)); }
    constexpr HalfSelect CSelect() const { return static_cast<HalfSelect>(Int(31, 2)); }
};

struct InstIadd3I : Iadd3Fields<InstForm::Iadd3I> {
    using Iadd3Fields::Iadd3Fields;
    using InstFields::Imm20;
};

struct InstIadd3C : Iadd3Fields<InstForm::Iadd3C> {
    using Iadd3Fields::Iadd3Fields;
};

struct InstIcmpR : InstFields<InstForm::IcmpR> {
    using InstFields::InstFields;
    constexpr Instructions::IComp Condition() const
    {
        return static_cast<Instructions::IComp>(Int(49, 3));
    }
    constexpr bool Signed() const { return Flag(48); }
};

struct InstIcmpI : InstFields<InstForm::IcmpI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr Instructions::IComp Condition() const
    {
        return static_cast<Instructions::IComp>(Int(49, 3));
    }
    constexpr bool Signed() const { return Flag(48); }
};

struct InstIcmpC : InstFields<InstForm::IcmpC> {
    using InstFields::InstFields;
    constexpr Instructions::IComp Condition() const
    {
        return static_cast<Instructions::IComp>(Int(49, 3));
    }
    constexpr bool Signed() const { return Flag(48); }
};

struct InstIcmpRc : InstFields<InstForm::IcmpRc> {
    using InstFields::InstFields;
    constexpr Instructions::IComp Condition() const
    {
        return static_cast<Instructions::IComp>(Int(49, 3));
    }
    constexpr bool Signed() const { return Flag(48); }
};

struct InstIde : InstFields<InstForm::Ide> {
    using InstFields::InstFields;
};

struct InstIdpR : InstFields<InstForm::IdpR> {
    using InstFields::InstFields;
};

struct InstIdpC : InstFields<InstForm::IdpC> {
    using InstFields::InstFields;
};

// The fields that the ImadR, ImadI, ImadC and ImadRc forms keep at the same bits.
template <InstForm Form>
struct ImadFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(this->Int(51, 2));
    }
    constexpr bool Hilo() const { return this->Flag(54); }
    constexpr bool BSigned() const { return this->Flag(53); }
    constexpr bool ASigned() const { return this->Flag(48); }
};

struct InstImadR : ImadFields<InstForm::ImadR> {
    using ImadFields::ImadFields;
};

struct InstImadI : ImadFields<InstForm::ImadI> {
    using ImadFields::ImadFields;
    using InstFields::Imm20;
};

struct InstImadC : ImadFields<InstForm::ImadC> {
    using ImadFields::ImadFields;
};

struct InstImadRc : ImadFields<InstForm::ImadRc> {
    using ImadFields::ImadFields;
};

struct InstImad32i : InstFields<InstForm::Imad32i> {
    using InstFields::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(Int(55, 2));
    }
    constexpr bool BSigned() const { return Flag(57); }
    constexpr bool ASigned() const { return Flag(54); }
    constexpr bool Hilo() const { return Flag(53); }
};

struct InstImadspR : InstFields<InstForm::ImadspR> {
    using InstFields::InstFields;
};

struct InstImadspI : InstFields<InstForm::ImadspI> {
    using InstFields::InstFields;
};

struct InstImadspC : InstFields<InstForm::ImadspC> {
    using InstFields::InstFields;
};

struct InstImadspRc : InstFields<InstForm::ImadspRc> {
    using InstFields::InstFields;
};

// The fields that the ImnmxR, ImnmxI and ImnmxC forms keep at the same bits.
template <InstForm Form>
struct ImnmxFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool Signed() const { return this->Flag(48); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstImnmxR : ImnmxFields<InstForm::ImnmxR> {
    using ImnmxFields::ImnmxFields;
};

struct InstImnmxI : ImnmxFields<InstForm::ImnmxI> {
    using ImnmxFields::ImnmxFields;
    using InstFields::Imm20;
};

struct InstImnmxC : ImnmxFields<InstForm::ImnmxC> {
    using ImnmxFields::ImnmxFields;
};

// The fields that the ImulR, ImulI and ImulC forms keep at the same bits.
template <InstForm Form>
struct ImulFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool ASigned() const { return this->Flag(40); }
    constexpr bool BSigned() const { return this->Flag(41); }
    constexpr bool Hilo() const { return this->Flag(39); }
};

struct InstImulR : ImulFields<InstForm::ImulR> {
    using ImulFields::ImulFields;
};

struct InstImulI : ImulFields<InstForm::ImulI> {
    using ImulFields::ImulFields;
    using InstFields::Imm20;
};

struct InstImulC : ImulFields<InstForm::ImulC> {
    using ImulFields::ImulFields;
};

struct InstImul32i : InstFields<InstForm::Imul32i> {
    using InstFields::InstFields;
    constexpr bool ASigned() const { return Flag(54); }
    constexpr bool BSigned() const { return Flag(55); }
    constexpr bool Hilo() const { return Flag(53); }
};

struct InstIpa : InstFields<InstForm::Ipa> {
    using InstFields::InstFields;
    constexpr bool Sat() const { return Flag(51); }
    constexpr bool Idx() const { return Flag(38); }
    constexpr uint32_t Offset() const { return Bits(28, 10); }
    constexpr uint32_t Mode() const { return Bits(54, 2); }
};

struct InstIsberd : InstFields<InstForm::Isberd> {
    using InstFields::InstFields;
};

struct InstIscaddR : InstFields<InstForm::IscaddR> {
    using InstFields::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(Int(48, 2));
    }
    constexpr int Shift() const { return Int(39, 5); }
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstIscaddI : InstFields<InstForm::IscaddI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(Int(48, 2));
    }
    constexpr int Shift() const { return Int(39, 5); }
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstIscaddC : InstFields<InstForm::IscaddC> {
    using InstFields::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(Int(48, 2));
    }
    constexpr int Shift() const { return Int(39, 5); }
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstIscadd32i : InstFields<InstForm::Iscadd32i> {
    using InstFields::InstFields;
    constexpr int Shift() const { return Int(53, 5); }
    constexpr bool WriteCC() const { return Flag(52); }
};

// The fields that the IsetR, IsetI and IsetC forms keep at the same bits.
template <InstForm Form>
struct IsetFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::IComp Condition() const
    {
        return static_cast<Instructions::IComp>(this->Int(49, 3));
    }
    constexpr BoolOp Bop() const { return static_cast<BoolOp>(this->Int(45, 2)); }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool Signed() const { return this->Flag(48); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
    constexpr bool BVal() const { return this->Flag(44); }
    constexpr bool X() const { return this->Flag(43); }
};

struct InstIsetR : IsetFields<InstForm::IsetR> {
    using IsetFields::IsetFields;
};

struct InstIsetI : IsetFields<InstForm::IsetI> {
    using InstFields::Imm20;
    using IsetFields::IsetFields;
};

struct InstIsetC : IsetFields<InstForm::IsetC> {
    using IsetFields::IsetFields;
};

// The fields that the IsetpR, IsetpI and IsetpC forms keep at the same bits.
template <InstForm Form>
struct IsetpFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::IComp Condition() const
    {
        return static_cast<Instructions::IComp>(this->Int(49, 3));
    }
    constexpr BoolOp Bop() const { return static_cast<BoolOp>(this->Int(45, 2)); }
    constexpr bool Signed() const { return this->Flag(48); }
    constexpr bool X() const { return this->Flag(43); }
    constexpr bool SrcPredInv() const { return this->Flag(42); }
};

struct InstIsetpR : IsetpFields<InstForm::IsetpR> {
    using IsetpFields::IsetpFields;
};

struct InstIsetpI : IsetpFields<InstForm::IsetpI> {
    using InstFields::Imm20;
    using IsetpFields::IsetpFields;
};

struct InstIsetpC : IsetpFields<InstForm::IsetpC> {
    using IsetpFields::IsetpFields;
};

struct InstJcal : InstFields<InstForm::Jcal> {
    using InstFields::InstFields;
};

struct InstJmp : InstFields<InstForm::Jmp> {
    using InstFields::InstFields;
};

struct InstJmx : InstFields<InstForm::Jmx> {
    using InstFields::InstFields;
};

struct InstKil : InstFields<InstForm::Kil> {
    using InstFields::InstFields;
};

struct InstLd : InstFields<InstForm::Ld> {
    using InstFields::InstFields;
};

struct InstLdc : InstFields<InstForm::Ldc> {
    using InstFields::InstFields;
    constexpr uint32_t Offset() const { return Bits(20, 16); }
    constexpr uint32_t Slot() const { return Bits(36, 5); }
    constexpr uint32_t AddressMode() const { return Bits(44, 2); }
    constexpr uint32_t LsSize() const { return Bits(48, 3); }
};

struct InstLdg : InstFields<InstForm::Ldg> {
    using InstFields::InstFields;
    constexpr uint32_t CacheOp() const { return Bits(46, 2); }
    constexpr uint32_t LsSize() const { return Bits(48, 3); }
    // Signed, in bytes.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
    constexpr bool E() const { return Flag(45); }
};

struct InstLdl : InstFields<InstForm::Ldl> {
    using InstFields::InstFields;
    constexpr uint32_t LsSize() const { return Bits(48, 3); }
    // Signed, in bytes.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

struct InstLds : InstFields<InstForm::Lds> {
    using InstFields::InstFields;
    constexpr uint32_t LsSize() const { return Bits(48, 3); }
    // Signed, in bytes.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

struct InstLeaR : InstFields<InstForm::LeaR> {
    using InstFields::InstFields;
    constexpr int Shift() const { return Int(39, 5); }
    constexpr bool NegA() const { return Flag(45); }
};

struct InstLeaI : InstFields<InstForm::LeaI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr int Shift() const { return Int(39, 5); }
    constexpr bool NegA() const { return Flag(45); }
};

struct InstLeaC : InstFields<InstForm::LeaC> {
    using InstFields::InstFields;
    constexpr int Shift() const { return Int(39, 5); }
    constexpr bool NegA() const { return Flag(45); }
};

struct InstLeaHiR : InstFields<InstForm::LeaHiR> {
    using InstFields::InstFields;
    constexpr int Shift() const { return Int(28, 5); }
    constexpr bool NegA() const { return Flag(37); }
};

struct InstLeaHiC : InstFields<InstForm::LeaHiC> {
    using InstFields::InstFields;
    constexpr int Shift() const { return Int(51, 5); }
    constexpr bool NegA() const { return Flag(56); }
};

struct InstLepc : InstFields<InstForm::Lepc> {
    using InstFields::InstFields;
};

struct InstLongjmp : InstFields<InstForm::Longjmp> {
    using InstFields::InstFields;
};

// The fields that the LopR, LopI and LopC forms keep at the same bits.
template <InstForm Form>
struct LopFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr LogicOp Lop() const { return static_cast<LogicOp>(this->Int(41, 2)); }
    constexpr Instructions::PredicateOp PredOp() const
    {
        return static_cast<Instructions::PredicateOp>(this->Int(44, 2));
    }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool X() const { return this->Flag(43); }
    constexpr bool NegA() const { return this->Flag(39); }
    constexpr bool NegB() const { return this->Flag(40); }
};

struct InstLopR : LopFields<InstForm::LopR> {
    using LopFields::LopFields;
};

struct InstLopI : LopFields<InstForm::LopI> {
    using InstFields::Imm20;
    using LopFields::LopFields;
};

struct InstLopC : LopFields<InstForm::LopC> {
    using LopFields::LopFields;
};

struct InstLop3R : InstFields<InstForm::Lop3R> {
    using InstFields::InstFields;
    constexpr int LutIndex() const { return Int(28, 8); }
    constexpr Instructions::PredicateOp PredOp() const
    {
        return static_cast<Instructions::PredicateOp>(Int(36, 2));
    }
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(38); }
};

struct InstLop3I : InstFields<InstForm::Lop3I> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr int LutIndex() const { return Int(48, 8); }
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstLop3C : InstFields<InstForm::Lop3C> {
    using InstFields::InstFields;
    constexpr int LutIndex() const { return Int(48, 8); }
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstLop32i : InstFields<InstForm::Lop32i> {
    using InstFields::InstFields;
    constexpr LogicOp Lop() const { return static_cast<LogicOp>(Int(53, 2)); }
    constexpr bool WriteCC() const { return Flag(52); }
    constexpr bool X() const { return Flag(57); }
    constexpr bool NegA() const { return Flag(55); }
    constexpr bool NegB() const { return Flag(56); }
};

struct InstMembar : InstFields<InstForm::Membar> {
    using InstFields::InstFields;
    constexpr uint32_t Scope() const { return Bits(8, 2); }
};

struct InstMovR : InstFields<InstForm::MovR> {
    using InstFields::InstFields;
};

struct InstMovI : InstFields<InstForm::MovI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
};

struct InstMovC : InstFields<InstForm::MovC> {
    using InstFields::InstFields;
};

struct InstMov32i : InstFields<InstForm::Mov32i> {
    using InstFields::InstFields;
};

struct InstMufu : InstFields<InstForm::Mufu> {
    using InstFields::InstFields;
    constexpr int MufuOp() const { return Int(20, 4); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstNop : InstFields<InstForm::Nop> {
    using InstFields::InstFields;
};

struct InstOutR : InstFields<InstForm::OutR> {
    using InstFields::InstFields;
    constexpr bool Emit() const { return Flag(39); }
    constexpr bool Cut() const { return Flag(40); }
};

struct InstOutI : InstFields<InstForm::OutI> {
    using InstFields::InstFields;
    constexpr bool Emit() const { return Flag(39); }
    constexpr bool Cut() const { return Flag(40); }
};

struct InstOutC : InstFields<InstForm::OutC> {
    using InstFields::InstFields;
    constexpr bool Emit() const { return Flag(39); }
    constexpr bool Cut() const { return Flag(40); }
};

struct InstP2rR : InstFields<InstForm::P2rR> {
    using InstFields::InstFields;
    constexpr int ByteSel() const { return Int(41, 2); }
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstP2rI : InstFields<InstForm::P2rI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr int ByteSel() const { return Int(41, 2); }
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstP2rC : InstFields<InstForm::P2rC> {
    using InstFields::InstFields;
    constexpr int ByteSel() const { return Int(41, 2); }
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstPbk : BranchFields<InstForm::Pbk> {
    using BranchFields::BranchFields;
};

struct InstPcnt : BranchFields<InstForm::Pcnt> {
    using BranchFields::BranchFields;
};

struct InstPexit : InstFields<InstForm::Pexit> {
    using InstFields::InstFields;
};

struct InstPixld : InstFields<InstForm::Pixld> {
    using InstFields::InstFields;
};

struct InstPlongjmp : InstFields<InstForm::Plongjmp> {
    using InstFields::InstFields;
};

struct InstPopcR : InstFields<InstForm::PopcR> {
    using InstFields::InstFields;
    constexpr bool NegB() const { return Flag(40); }
};

struct InstPopcI : InstFields<InstForm::PopcI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool NegB() const { return Flag(40); }
};

struct InstPopcC : InstFields<InstForm::PopcC> {
    using InstFields::InstFields;
    constexpr bool NegB() const { return Flag(40); }
};

struct InstPret : InstFields<InstForm::Pret> {
    using InstFields::InstFields;
};

struct InstPrmtR : InstFields<InstForm::PrmtR> {
    using InstFields::InstFields;
};

struct InstPrmtI : InstFields<InstForm::PrmtI> {
    using InstFields::InstFields;
};

struct InstPrmtC : InstFields<InstForm::PrmtC> {
    using InstFields::InstFields;
};

struct InstPrmtRc : InstFields<InstForm::PrmtRc> {
    using InstFields::InstFields;
};

struct InstPset : InstFields<InstForm::Pset> {
    using InstFields::InstFields;
    constexpr int SrcPredA() const { return Int(12, 3); }
    constexpr bool SrcPredAInv() const { return Flag(15); }
    constexpr int SrcPredB() const { return Int(29, 3); }
    constexpr BoolOp BopAB() const { return static_cast<BoolOp>(Int(24, 2)); }
    constexpr BoolOp Bop() const { return static_cast<BoolOp>(Int(45, 2)); }
    constexpr bool Src1PredInv() const { return Flag(32); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(44); }
};

struct InstPsetp : InstFields<InstForm::Psetp> {
    using InstFields::InstFields;
    constexpr int SrcPredA() const { return Int(12, 3); }
    constexpr bool SrcPredAInv() const { return Flag(15); }
    constexpr int SrcPredB() const { return Int(29, 3); }
    constexpr BoolOp BopAB() const { return static_cast<BoolOp>(Int(24, 2)); }
    constexpr BoolOp Bop() const { return static_cast<BoolOp>(Int(45, 2)); }
    constexpr bool Src1PredInv() const { return Flag(32); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstR2b : InstFields<InstForm::R2b> {
    using InstFields::InstFields;
};

struct InstR2pR : InstFields<InstForm::R2pR> {
    using InstFields::InstFields;
    constexpr int ByteSel() const { return Int(41, 2); }
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstR2pI : InstFields<InstForm::R2pI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr int ByteSel() const { return Int(41, 2); }
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstR2pC : InstFields<InstForm::R2pC> {
    using InstFields::InstFields;
    constexpr int ByteSel() const { return Int(41, 2); }
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstRam : InstFields<InstForm::Ram> {
    using InstFields::InstFields;
};

struct InstRed : InstFields<InstForm::Red> {
    using InstFields::InstFields;
    constexpr Instructions::AtomSize Size() const
    {
        return static_cast<Instructions::AtomSize>(Bits(20, 3));
    }
    constexpr Instructions::AtomOp Op() const
    {
        return static_cast<Instructions::AtomOp>(Bits(23, 3));
    }
    // Unsigned, in bytes.
    constexpr uint32_t Offset() const { return Bits(28, 20); }
    constexpr bool E() const { return Flag(48); }
};

struct InstRet : InstFields<InstForm::Ret> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

// The fields that the RroR, RroI and RroC forms keep at the same bits.
template <InstForm Form>
struct RroFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool AbsB() const { return this->Flag(49); }
    constexpr bool NegB() const { return this->Flag(45); }
};

struct InstRroR : RroFields<InstForm::RroR> {
    using RroFields::RroFields;
};

struct InstRroI : RroFields<InstForm::RroI> {
    using InstFields::Imm20;
    using RroFields::RroFields;
};

struct InstRroC : RroFields<InstForm::RroC> {
    using RroFields::RroFields;
};

struct InstRtt : InstFields<InstForm::Rtt> {
    using InstFields::InstFields;
};

struct InstS2r : InstFields<InstForm::S2r> {
    using InstFields::InstFields;
    constexpr int SReg() const { return Int(20, 8); }
};

struct InstSam : InstFields<InstForm::Sam> {
    using InstFields::InstFields;
};

struct InstSelR : InstFields<InstForm::SelR> {
    using InstFields::InstFields;
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstSelI : InstFields<InstForm::SelI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstSelC : InstFields<InstForm::SelC> {
    using InstFields::InstFields;
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstSetcrsptr : InstFields<InstForm::Setcrsptr> {
    using InstFields::InstFields;
};

struct InstSetlmembase : InstFields<InstForm::Setlmembase> {
    using InstFields::InstFields;
};

// The fields that the ShfLR, ShfRR, ShfLI and ShfRI forms keep at the same bits.
template <InstForm Form>
struct ShfFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr Instructions::MaxShift MaxShiftMode() const
    {
        return static_cast<Instructions::MaxShift>(this->Int(37, 2));
    }
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool M() const { return this->Flag(50); }
};

struct InstShfLR : ShfFields<InstForm::ShfLR> {
    using ShfFields::ShfFields;
};

struct InstShfRR : ShfFields<InstForm::ShfRR> {
    using ShfFields::ShfFields;
};

struct InstShfLI : ShfFields<InstForm::ShfLI> {
    using ShfFields::ShfFields;
    constexpr int Imm6() const { return Int(20, 6); }
};

struct InstShfRI : ShfFields<InstForm::ShfRI> {
    using ShfFields::ShfFields;
    constexpr int Imm6() const { return Int(20, 6); }
};

struct InstShfl : InstFields<InstForm::Shfl> {
    using InstFields::InstFields;
    constexpr bool BFixShfl() const { return Flag(28); }
    constexpr bool CFixShfl() const { return Flag(29); }
    constexpr int SrcBImm() const { return Int(20, 5); }
    constexpr int SrcCImm() const { return Int(34, 13); }
    constexpr Instructions::ShflMode Mode() const
    {
        return static_cast<Instructions::ShflMode>(Int(30, 2));
    }
};

struct InstShlR : InstFields<InstForm::ShlR> {
    using InstFields::InstFields;
    constexpr bool M() const { return Flag(39); }
};

struct InstShlI : InstFields<InstForm::ShlI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool M() const { return Flag(39); }
};

struct InstShlC : InstFields<InstForm::ShlC> {
    using InstFields::InstFields;
    constexpr bool M() const { return Flag(39); }
};

// The fields that the ShrR, ShrI and ShrC forms keep at the same bits.
template <InstForm Form>
struct ShrFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool Signed() const { return this->Flag(48); }
    constexpr bool Brev() const { return this->Flag(40); }
    constexpr bool M() const { return this->Flag(39); }
    // The extended (X, HI) modes of the shift.
    constexpr uint32_t XMode() const { return this->Bits(43, 2); }
};

struct InstShrR : ShrFields<InstForm::ShrR> {
    using ShrFields::ShrFields;
};

struct InstShrI : ShrFields<InstForm::ShrI> {
    using InstFields::Imm20;
    using ShrFields::ShrFields;
};

struct InstShrC : ShrFields<InstForm::ShrC> {
    using ShrFields::ShrFields;
};

struct InstSsy : BranchFields<InstForm::Ssy> {
    using BranchFields::BranchFields;
};

struct InstSt : InstFields<InstForm::St> {
    using InstFields::InstFields;
};

struct InstStg : InstFields<InstForm::Stg> {
    using InstFields::InstFields;
    constexpr uint32_t LsSize() const { return Bits(48, 3); }
    // Signed, in bytes.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
    constexpr bool E() const { return Flag(45); }
};

struct InstStl : InstFields<InstForm::Stl> {
    using InstFields::InstFields;
    constexpr uint32_t LsSize() const { return Bits(48, 3); }
    // Signed, in bytes.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

struct InstStp : InstFields<InstForm::Stp> {
    using InstFields::InstFields;
};

struct InstSts : InstFields<InstForm::Sts> {
    using InstFields::InstFields;
    constexpr uint32_t LsSize() const { return Bits(48, 3); }
    // Signed, in bytes.
    constexpr int32_t Offset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

// The fields that the surface instructions keep at the same bits: dimension and handle.
template <InstForm Form>
struct SuFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr uint32_t Dim() const { return this->Bits(33, 3); }
    constexpr int TexIndex() const { return this->Int(36, 13); }
};

struct InstSuatomB : SuFields<InstForm::SuatomB> {
    using SuFields::SuFields;
    constexpr bool Ba() const { return Flag(28); }
    constexpr uint32_t Op() const { return Bits(29, 4); }
    constexpr uint32_t Size() const { return Bits(36, 3); }
};

struct InstSuatom : SuFields<InstForm::Suatom> {
    using SuFields::SuFields;
    constexpr bool Ba() const { return Flag(28); }
    constexpr uint32_t Op() const { return Bits(29, 4); }
    constexpr uint32_t Size() const { return Bits(51, 3); }
};

struct InstSuatomB2 : SuFields<InstForm::SuatomB2> {
    using SuFields::SuFields;
    constexpr bool Ba() const { return Flag(28); }
    constexpr uint32_t Op() const { return Bits(29, 4); }
    constexpr uint32_t Size() const { return Bits(36, 3); }
};

struct InstSuatomCasB : SuFields<InstForm::SuatomCasB> {
    using SuFields::SuFields;
    constexpr bool Ba() const { return Flag(28); }
    constexpr uint32_t Size() const { return Bits(36, 3); }
};

struct InstSuatomCas : SuFields<InstForm::SuatomCas> {
    using SuFields::SuFields;
    constexpr bool Ba() const { return Flag(28); }
    constexpr uint32_t Size() const { return Bits(51, 3); }
};

struct InstSuldDB : SuFields<InstForm::SuldDB> {
    using SuFields::SuFields;
    constexpr uint32_t Size() const { return Bits(20, 3); }
    constexpr bool Ba() const { return Flag(23); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSuldD : SuFields<InstForm::SuldD> {
    using SuFields::SuFields;
    constexpr uint32_t Size() const { return Bits(20, 3); }
    constexpr bool Ba() const { return Flag(23); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSuldB : SuFields<InstForm::SuldB> {
    using SuFields::SuFields;
    constexpr uint32_t ComponentMask() const { return Bits(20, 4); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSuld : SuFields<InstForm::Suld> {
    using SuFields::SuFields;
    constexpr uint32_t ComponentMask() const { return Bits(20, 4); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSuredB : SuFields<InstForm::SuredB> {
    using SuFields::SuFields;
    constexpr uint32_t Size() const { return Bits(20, 3); }
    constexpr bool Ba() const { return Flag(23); }
    constexpr uint32_t Op() const { return Bits(24, 3); }
};

struct InstSured : SuFields<InstForm::Sured> {
    using SuFields::SuFields;
    constexpr uint32_t Size() const { return Bits(20, 3); }
    constexpr bool Ba() const { return Flag(23); }
    constexpr uint32_t Op() const { return Bits(24, 3); }
};

struct InstSustDB : SuFields<InstForm::SustDB> {
    using SuFields::SuFields;
    constexpr uint32_t Size() const { return Bits(20, 3); }
    constexpr bool Ba() const { return Flag(23); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSustD : SuFields<InstForm::SustD> {
    using SuFields::SuFields;
    constexpr uint32_t Size() const { return Bits(20, 3); }
    constexpr bool Ba() const { return Flag(23); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSustB : SuFields<InstForm::SustB> {
    using SuFields::SuFields;
    constexpr uint32_t ComponentMask() const { return Bits(20, 4); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSust : SuFields<InstForm::Sust> {
    using SuFields::SuFields;
    constexpr uint32_t ComponentMask() const { return Bits(20, 4); }
    constexpr uint32_t CacheOp() const { return Bits(24, 2); }
};

struct InstSync : InstFields<InstForm::Sync> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

// The fields that the texture instructions keep at the same bits: dimension and component mask.
template <InstForm Form>
struct TexFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr uint32_t Dim() const { return this->Bits(28, 3); }
    constexpr uint32_t ComponentMask() const { return this->Bits(31, 4); }
    constexpr int TexIndex() const { return this->Int(36, 13); }
};

// The compact texture forms: handle, write mask code and target.
template <InstForm Form>
struct TexsFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr int TexIndex() const { return this->Int(36, 13); }
    constexpr uint32_t WriteMask() const { return this->Bits(50, 3); }
    constexpr uint32_t Target() const { return this->Bits(53, 4); }
};

struct InstTex : TexFields<InstForm::Tex> {
    using TexFields::TexFields;
    constexpr bool Aoffi() const { return Flag(54); }
    constexpr bool Dc() const { return Flag(50); }
    constexpr uint32_t LodMode() const { return Bits(55, 3); }
};

struct InstTexB : TexFields<InstForm::TexB> {
    using TexFields::TexFields;
    constexpr bool Aoffib() const { return Flag(36); }
    constexpr bool Dc() const { return Flag(50); }
    constexpr uint32_t LodMode() const { return Bits(37, 3); }
};

struct InstTexs : TexsFields<InstForm::Texs> {
    using TexsFields::TexsFields;
};

struct InstTexsF16 : TexsFields<InstForm::TexsF16> {
    using TexsFields::TexsFields;
};

struct InstTld : TexFields<InstForm::Tld> {
    using TexFields::TexFields;
    constexpr bool Lod() const { return Flag(55); }
    constexpr bool Toff() const { return Flag(35); }
    constexpr bool Ms() const { return Flag(50); }
};

struct InstTldB : TexFields<InstForm::TldB> {
    using TexFields::TexFields;
    constexpr bool Lod() const { return Flag(55); }
    constexpr bool Toff() const { return Flag(35); }
    constexpr bool Ms() const { return Flag(50); }
};

struct InstTlds : TexsFields<InstForm::Tlds> {
    using TexsFields::TexsFields;
};

struct InstTldsF16 : TexsFields<InstForm::TldsF16> {
    using TexsFields::TexsFields;
};

struct InstTld4 : TexFields<InstForm::Tld4> {
    using TexFields::TexFields;
    constexpr bool Dc() const { return Flag(50); }
    constexpr uint32_t OffsetMode() const { return Bits(54, 2); }
    constexpr uint32_t TexComp() const { return Bits(56, 2); }
};

struct InstTld4B : TexFields<InstForm::Tld4B> {
    using TexFields::TexFields;
    constexpr bool Dc() const { return Flag(50); }
    constexpr uint32_t OffsetMode() const { return Bits(36, 2); }
    constexpr uint32_t TexComp() const { return Bits(38, 2); }
};

struct InstTld4s : InstFields<InstForm::Tld4s> {
    using InstFields::InstFields;
    constexpr bool Aoffi() const { return Flag(51); }
    constexpr bool Dc() const { return Flag(50); }
    constexpr uint32_t TexComp() const { return Bits(52, 2); }
    constexpr int TexIndex() const { return Int(36, 13); }
};

struct InstTld4sF16 : InstFields<InstForm::Tld4sF16> {
    using InstFields::InstFields;
    constexpr bool Aoffi() const { return Flag(51); }
    constexpr bool Dc() const { return Flag(50); }
    constexpr uint32_t TexComp() const { return Bits(52, 2); }
    constexpr int TexIndex() const { return Int(36, 13); }
};

struct InstTmml : TexFields<InstForm::Tmml> {
    using TexFields::TexFields;
};

struct InstTmmlB : TexFields<InstForm::TmmlB> {
    using TexFields::TexFields;
};

struct InstTxa : InstFields<InstForm::Txa> {
    using InstFields::InstFields;
};

struct InstTxd : TexFields<InstForm::Txd> {
    using TexFields::TexFields;
    constexpr bool Toff() const { return Flag(35); }
};

struct InstTxdB : TexFields<InstForm::TxdB> {
    using TexFields::TexFields;
    constexpr bool Toff() const { return Flag(35); }
};

struct InstTxq : TexFields<InstForm::Txq> {
    using TexFields::TexFields;
    constexpr uint32_t Query() const { return Bits(22, 6); }
};

struct InstTxqB : TexFields<InstForm::TxqB> {
    using TexFields::TexFields;
    constexpr uint32_t Query() const { return Bits(22, 6); }
};

struct InstVabsdiff : InstFields<InstForm::Vabsdiff> {
    using InstFields::InstFields;
};

struct InstVabsdiff4 : InstFields<InstForm::Vabsdiff4> {
    using InstFields::InstFields;
};

struct InstVadd : InstFields<InstForm::Vadd> {
    using InstFields::InstFields;
};

struct InstVmad : InstFields<InstForm::Vmad> {
    using InstFields::InstFields;
    constexpr Instructions::AvgMode NegMode() const
    {
        return static_cast<Instructions::AvgMode>(Int(53, 2));
    }
    constexpr VideoScale Scale() const { return static_cast<VideoScale>(Int(51, 2)); }
    constexpr uint32_t Imm16() const { return Bits(20, 16); }
    constexpr uint32_t ASelect() const { return Bits(36, 3) | Bits(48, 1) << 3; }
    constexpr uint32_t BSelect() const { return Bits(28, 3) | Bits(49, 1) << 3; }
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool BVideo() const { return Flag(50); }
};

struct InstVmnmx : InstFields<InstForm::Vmnmx> {
    using InstFields::InstFields;
    constexpr Instructions::VideoRed Red() const
    {
        return static_cast<Instructions::VideoRed>(Int(51, 3));
    }
    constexpr uint32_t Imm16() const { return Bits(20, 16); }
    constexpr bool DFormat() const { return Flag(54); }
    constexpr uint32_t ASelect() const { return Bits(36, 3) | Bits(48, 1) << 3; }
    constexpr uint32_t BSelect() const { return Bits(28, 3) | Bits(49, 1) << 3; }
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool Mn() const { return Flag(56); }
    constexpr bool BVideo() const { return Flag(50); }
};

struct InstVote : InstFields<InstForm::Vote> {
    using InstFields::InstFields;
    constexpr int VoteMode() const { return Int(48, 2); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstVotevtg : InstFields<InstForm::Votevtg> {
    using InstFields::InstFields;
};

struct InstVset : InstFields<InstForm::Vset> {
    using InstFields::InstFields;
};

struct InstVsetp : InstFields<InstForm::Vsetp> {
    using InstFields::InstFields;
    constexpr BoolOp Bop() const { return static_cast<BoolOp>(Int(45, 2)); }
    constexpr uint32_t Imm16() const { return Bits(20, 16); }
    constexpr uint32_t ASelect() const { return Bits(36, 3) | Bits(48, 1) << 3; }
    constexpr uint32_t BSelect() const { return Bits(28, 3) | Bits(49, 1) << 3; }
    constexpr uint32_t VComp() const { return Bits(43, 2) | Bits(47, 1) << 2; }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVideo() const { return Flag(50); }
};

struct InstVshl : InstFields<InstForm::Vshl> {
    using InstFields::InstFields;
};

struct InstVshr : InstFields<InstForm::Vshr> {
    using InstFields::InstFields;
};

// The fields that the XmadR, XmadI, XmadC and XmadRc forms keep at the same bits.
template <InstForm Form>
struct XmadFields : InstFields<Form> {
    using InstFields<Form>::InstFields;
    constexpr bool WriteCC() const { return this->Flag(47); }
    constexpr bool HiloA() const { return this->Flag(53); }
    constexpr bool BSigned() const { return this->Flag(49); }
    constexpr bool ASigned() const { return this->Flag(48); }
};

struct InstXmadR : XmadFields<InstForm::XmadR> {
    using XmadFields::XmadFields;
    constexpr XmadCop Mode() const { return static_cast<XmadCop>(Int(50, 3)); }
    constexpr bool X() const { return Flag(38); }
    constexpr bool Mrg() const { return Flag(37); }
    constexpr bool Psl() const { return Flag(36); }
    constexpr bool HiloB() const { return Flag(35); }
};

struct InstXmadI : XmadFields<InstForm::XmadI> {
    using XmadFields::XmadFields;
    constexpr XmadCop Mode() const { return static_cast<XmadCop>(Int(50, 3)); }
    constexpr uint32_t Imm16() const { return Bits(20, 16); }
    constexpr bool X() const { return Flag(38); }
    constexpr bool Mrg() const { return Flag(37); }
    constexpr bool Psl() const { return Flag(36); }
};

struct InstXmadC : XmadFields<InstForm::XmadC> {
    using XmadFields::XmadFields;
    constexpr XmadCop2 Mode() const { return static_cast<XmadCop2>(Int(50, 2)); }
    constexpr bool Mrg() const { return Flag(56); }
    constexpr bool Psl() const { return Flag(55); }
    constexpr bool X() const { return Flag(54); }
    constexpr bool HiloB() const { return Flag(52); }
};

struct InstXmadRc : XmadFields<InstForm::XmadRc> {
    using XmadFields::XmadFields;
    constexpr XmadCop2 Mode() const { return static_cast<XmadCop2>(Int(50, 2)); }
    constexpr bool X() const { return Flag(54); }
    constexpr bool HiloB() const { return Flag(52); }
};

} // namespace Corvane::Graphics::Shader::Instructions
