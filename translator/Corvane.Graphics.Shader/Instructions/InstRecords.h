// One record per Maxwell instruction form, named Inst + the form (InstFaddR): a view of one
// instruction word with an accessor per field. The shared operand fields come from InstFields;
// each record adds the fields of its own form, at the bits that form keeps them.
#pragma once

#include "Corvane.Graphics.Shader/Instructions/InstFields.h"

#include <cstdint>

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::InstForm;

struct InstAl2p : InstFields<InstForm::Al2p> {
    using InstFields::InstFields;
};

struct InstAld : InstFields<InstForm::Ald> {
    using InstFields::InstFields;
    constexpr bool O() const { return Flag(32); }
    constexpr uint32_t Offset() const { return Bits(20, 11); }
    constexpr bool P() const { return Flag(31); }
    constexpr uint32_t Size() const { return Bits(47, 2); }
};

struct InstAst : InstFields<InstForm::Ast> {
    using InstFields::InstFields;
    constexpr uint32_t Offset() const { return Bits(20, 11); }
    constexpr bool P() const { return Flag(31); }
    constexpr uint32_t Size() const { return Bits(47, 2); }
};

struct InstAtom : InstFields<InstForm::Atom> {
    using InstFields::InstFields;
    constexpr bool E() const { return Flag(48); }
};

struct InstAtomCas : InstFields<InstForm::AtomCas> {
    using InstFields::InstFields;
};

struct InstAtoms : InstFields<InstForm::Atoms> {
    using InstFields::InstFields;
};

struct InstAtomsCas : InstFields<InstForm::AtomsCas> {
    using InstFields::InstFields;
};

struct InstB2r : InstFields<InstForm::B2r> {
    using InstFields::InstFields;
};

struct InstBar : InstFields<InstForm::Bar> {
    using InstFields::InstFields;
};

struct InstBfeR : InstFields<InstForm::BfeR> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Brev() const { return Flag(40); }
};

struct InstBfeI : InstFields<InstForm::BfeI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Brev() const { return Flag(40); }
};

struct InstBfeC : InstFields<InstForm::BfeC> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Brev() const { return Flag(40); }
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

struct InstBra : InstFields<InstForm::Bra> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
    // Signed, in bytes, from the address of the next instruction.
    constexpr int32_t BranchOffset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

struct InstBrk : InstFields<InstForm::Brk> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

struct InstBrx : InstFields<InstForm::Brx> {
    using InstFields::InstFields;
    // Signed, in bytes, from the address of the next instruction.
    constexpr int32_t BranchOffset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

struct InstCal : InstFields<InstForm::Cal> {
    using InstFields::InstFields;
    // Signed, in bytes, from the address of the next instruction.
    constexpr int32_t BranchOffset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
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
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(44); }
};

struct InstCsetp : InstFields<InstForm::Csetp> {
    using InstFields::InstFields;
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstCs2r : InstFields<InstForm::Cs2r> {
    using InstFields::InstFields;
};

struct InstDaddR : InstFields<InstForm::DaddR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstDaddI : InstFields<InstForm::DaddI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstDaddC : InstFields<InstForm::DaddC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstDepbar : InstFields<InstForm::Depbar> {
    using InstFields::InstFields;
};

struct InstDfmaR : InstFields<InstForm::DfmaR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
};

struct InstDfmaI : InstFields<InstForm::DfmaI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
};

struct InstDfmaC : InstFields<InstForm::DfmaC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
};

struct InstDfmaRc : InstFields<InstForm::DfmaRc> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
};

struct InstDmnmxR : InstFields<InstForm::DmnmxR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDmnmxI : InstFields<InstForm::DmnmxI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDmnmxC : InstFields<InstForm::DmnmxC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDmulR : InstFields<InstForm::DmulR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
};

struct InstDmulI : InstFields<InstForm::DmulI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
};

struct InstDmulC : InstFields<InstForm::DmulC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
};

struct InstDsetR : InstFields<InstForm::DsetR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsA() const { return Flag(54); }
    constexpr bool NegB() const { return Flag(53); }
    constexpr bool BVal() const { return Flag(52); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDsetI : InstFields<InstForm::DsetI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsA() const { return Flag(54); }
    constexpr bool NegB() const { return Flag(53); }
    constexpr bool BVal() const { return Flag(52); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDsetC : InstFields<InstForm::DsetC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsA() const { return Flag(54); }
    constexpr bool NegB() const { return Flag(53); }
    constexpr bool BVal() const { return Flag(52); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDsetpR : InstFields<InstForm::DsetpR> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDsetpI : InstFields<InstForm::DsetpI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstDsetpC : InstFields<InstForm::DsetpC> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstExit : InstFields<InstForm::Exit> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

struct InstF2fR : InstFields<InstForm::F2fR> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t RoundMode() const { return Bits(39, 2) | Bits(42, 1) << 2; }
    constexpr bool Sh() const { return Flag(41); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstF2fI : InstFields<InstForm::F2fI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t RoundMode() const { return Bits(39, 2) | Bits(42, 1) << 2; }
    constexpr bool Sh() const { return Flag(41); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstF2fC : InstFields<InstForm::F2fC> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t RoundMode() const { return Bits(39, 2) | Bits(42, 1) << 2; }
    constexpr bool Sh() const { return Flag(41); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstF2iR : InstFields<InstForm::F2iR> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool Sh() const { return Flag(41); }
    constexpr uint32_t IDstFmt() const { return Bits(8, 2) | Bits(12, 1) << 2; }
};

struct InstF2iI : InstFields<InstForm::F2iI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool Sh() const { return Flag(41); }
    constexpr uint32_t IDstFmt() const { return Bits(8, 2) | Bits(12, 1) << 2; }
};

struct InstF2iC : InstFields<InstForm::F2iC> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool Sh() const { return Flag(41); }
    constexpr uint32_t IDstFmt() const { return Bits(8, 2) | Bits(12, 1) << 2; }
};

struct InstFaddR : InstFields<InstForm::FaddR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Sat() const { return Flag(50); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstFaddI : InstFields<InstForm::FaddI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Sat() const { return Flag(50); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstFaddC : InstFields<InstForm::FaddC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Sat() const { return Flag(50); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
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
};

struct InstFcmpI : InstFields<InstForm::FcmpI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
};

struct InstFcmpC : InstFields<InstForm::FcmpC> {
    using InstFields::InstFields;
};

struct InstFcmpRc : InstFields<InstForm::FcmpRc> {
    using InstFields::InstFields;
};

struct InstFfmaR : InstFields<InstForm::FfmaR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstFfmaI : InstFields<InstForm::FfmaI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstFfmaC : InstFields<InstForm::FfmaC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstFfmaRc : InstFields<InstForm::FfmaRc> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool NegC() const { return Flag(49); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstFfma32i : InstFields<InstForm::Ffma32i> {
    using InstFields::InstFields;
    constexpr bool NegC() const { return Flag(57); }
    constexpr bool NegA() const { return Flag(56); }
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool WriteCC() const { return Flag(52); }
};

struct InstFloR : InstFields<InstForm::FloR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Sh() const { return Flag(41); }
    constexpr bool NegB() const { return Flag(40); }
};

struct InstFloI : InstFields<InstForm::FloI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Sh() const { return Flag(41); }
    constexpr bool NegB() const { return Flag(40); }
};

struct InstFloC : InstFields<InstForm::FloC> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Sh() const { return Flag(41); }
    constexpr bool NegB() const { return Flag(40); }
};

struct InstFmnmxR : InstFields<InstForm::FmnmxR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstFmnmxI : InstFields<InstForm::FmnmxI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstFmnmxC : InstFields<InstForm::FmnmxC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstFmulR : InstFields<InstForm::FmulR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstFmulI : InstFields<InstForm::FmulI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstFmulC : InstFields<InstForm::FmulC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstFmul32i : InstFields<InstForm::Fmul32i> {
    using InstFields::InstFields;
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool WriteCC() const { return Flag(52); }
};

struct InstFsetR : InstFields<InstForm::FsetR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool NegB() const { return Flag(53); }
    constexpr bool AbsA() const { return Flag(54); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(52); }
};

struct InstFsetI : InstFields<InstForm::FsetI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool NegB() const { return Flag(53); }
    constexpr bool AbsA() const { return Flag(54); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(52); }
};

struct InstFsetC : InstFields<InstForm::FsetC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool NegB() const { return Flag(53); }
    constexpr bool AbsA() const { return Flag(54); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(52); }
};

struct InstFsetpR : InstFields<InstForm::FsetpR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstFsetpI : InstFields<InstForm::FsetpI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstFsetpC : InstFields<InstForm::FsetpC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsB() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstFswzadd : InstFields<InstForm::Fswzadd> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstGetcrsptr : InstFields<InstForm::Getcrsptr> {
    using InstFields::InstFields;
};

struct InstGetlmembase : InstFields<InstForm::Getlmembase> {
    using InstFields::InstFields;
};

struct InstHadd2R : InstFields<InstForm::Hadd2R> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool Sat() const { return Flag(32); }
};

struct InstHadd2I : InstFields<InstForm::Hadd2I> {
    using InstFields::InstFields;
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHadd2C : InstFields<InstForm::Hadd2C> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool NegB() const { return Flag(56); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool AbsB() const { return Flag(54); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHadd232i : InstFields<InstForm::Hadd232i> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(56); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHfma2R : InstFields<InstForm::Hfma2R> {
    using InstFields::InstFields;
    constexpr bool Sat() const { return Flag(32); }
};

struct InstHfma2I : InstFields<InstForm::Hfma2I> {
    using InstFields::InstFields;
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool NegC() const { return Flag(51); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHfma2C : InstFields<InstForm::Hfma2C> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(56); }
    constexpr bool NegC() const { return Flag(51); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHfma2Rc : InstFields<InstForm::Hfma2Rc> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(56); }
    constexpr bool NegC() const { return Flag(51); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHfma232i : InstFields<InstForm::Hfma232i> {
    using InstFields::InstFields;
    constexpr bool NegC() const { return Flag(51); }
};

struct InstHmul2R : InstFields<InstForm::Hmul2R> {
    using InstFields::InstFields;
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool Sat() const { return Flag(32); }
};

struct InstHmul2I : InstFields<InstForm::Hmul2I> {
    using InstFields::InstFields;
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHmul2C : InstFields<InstForm::Hmul2C> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool AbsB() const { return Flag(54); }
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHmul232i : InstFields<InstForm::Hmul232i> {
    using InstFields::InstFields;
    constexpr bool Sat() const { return Flag(52); }
};

struct InstHset2R : InstFields<InstForm::Hset2R> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool Bval() const { return Flag(49); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstHset2I : InstFields<InstForm::Hset2I> {
    using InstFields::InstFields;
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool Bval() const { return Flag(53); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstHset2C : InstFields<InstForm::Hset2C> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool NegB() const { return Flag(56); }
    constexpr bool Bval() const { return Flag(53); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstHsetp2R : InstFields<InstForm::Hsetp2R> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool HAnd() const { return Flag(49); }
};

struct InstHsetp2I : InstFields<InstForm::Hsetp2I> {
    using InstFields::InstFields;
    constexpr uint32_t BimmH1() const { return Bits(30, 9) | Bits(56, 1) << 9; }
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool HAnd() const { return Flag(53); }
};

struct InstHsetp2C : InstFields<InstForm::Hsetp2C> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(43); }
    constexpr bool NegB() const { return Flag(56); }
    constexpr bool AbsA() const { return Flag(44); }
    constexpr bool AbsB() const { return Flag(54); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool HAnd() const { return Flag(53); }
};

struct InstI2fR : InstFields<InstForm::I2fR> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t ISrcFmt() const { return Bits(10, 2) | Bits(13, 1) << 2; }
};

struct InstI2fI : InstFields<InstForm::I2fI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t ISrcFmt() const { return Bits(10, 2) | Bits(13, 1) << 2; }
};

struct InstI2fC : InstFields<InstForm::I2fC> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t ISrcFmt() const { return Bits(10, 2) | Bits(13, 1) << 2; }
};

struct InstI2iR : InstFields<InstForm::I2iR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Sat() const { return Flag(50); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t IDstFmt() const { return Bits(8, 2) | Bits(12, 1) << 2; }
    constexpr uint32_t ISrcFmt() const { return Bits(10, 2) | Bits(13, 1) << 2; }
};

struct InstI2iI : InstFields<InstForm::I2iI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Sat() const { return Flag(50); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t IDstFmt() const { return Bits(8, 2) | Bits(12, 1) << 2; }
    constexpr uint32_t ISrcFmt() const { return Bits(10, 2) | Bits(13, 1) << 2; }
};

struct InstI2iC : InstFields<InstForm::I2iC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Sat() const { return Flag(50); }
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
    constexpr uint32_t IDstFmt() const { return Bits(8, 2) | Bits(12, 1) << 2; }
    constexpr uint32_t ISrcFmt() const { return Bits(10, 2) | Bits(13, 1) << 2; }
};

struct InstIaddR : InstFields<InstForm::IaddR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(43); }
};

struct InstIaddI : InstFields<InstForm::IaddI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(43); }
};

struct InstIaddC : InstFields<InstForm::IaddC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Sat() const { return Flag(50); }
    constexpr bool X() const { return Flag(43); }
};

struct InstIadd32i : InstFields<InstForm::Iadd32i> {
    using InstFields::InstFields;
    constexpr bool Sat() const { return Flag(54); }
    constexpr bool WriteCC() const { return Flag(52); }
    constexpr bool X() const { return Flag(53); }
};

struct InstIadd3R : InstFields<InstForm::Iadd3R> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(51); }
    constexpr bool NegB() const { return Flag(50); }
    constexpr bool NegC() const { return Flag(49); }
};

struct InstIadd3I : InstFields<InstForm::Iadd3I> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(51); }
    constexpr bool NegB() const { return Flag(50); }
    constexpr bool NegC() const { return Flag(49); }
};

struct InstIadd3C : InstFields<InstForm::Iadd3C> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(51); }
    constexpr bool NegB() const { return Flag(50); }
    constexpr bool NegC() const { return Flag(49); }
};

struct InstIcmpR : InstFields<InstForm::IcmpR> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
};

struct InstIcmpI : InstFields<InstForm::IcmpI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
};

struct InstIcmpC : InstFields<InstForm::IcmpC> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
};

struct InstIcmpRc : InstFields<InstForm::IcmpRc> {
    using InstFields::InstFields;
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

struct InstImadR : InstFields<InstForm::ImadR> {
    using InstFields::InstFields;
    constexpr bool Hilo() const { return Flag(54); }
    constexpr bool BSigned() const { return Flag(53); }
    constexpr bool ASigned() const { return Flag(48); }
};

struct InstImadI : InstFields<InstForm::ImadI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Hilo() const { return Flag(54); }
    constexpr bool BSigned() const { return Flag(53); }
    constexpr bool ASigned() const { return Flag(48); }
};

struct InstImadC : InstFields<InstForm::ImadC> {
    using InstFields::InstFields;
    constexpr bool Hilo() const { return Flag(54); }
    constexpr bool BSigned() const { return Flag(53); }
    constexpr bool ASigned() const { return Flag(48); }
};

struct InstImadRc : InstFields<InstForm::ImadRc> {
    using InstFields::InstFields;
    constexpr bool Hilo() const { return Flag(54); }
    constexpr bool BSigned() const { return Flag(53); }
    constexpr bool ASigned() const { return Flag(48); }
};

struct InstImad32i : InstFields<InstForm::Imad32i> {
    using InstFields::InstFields;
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

struct InstImnmxR : InstFields<InstForm::ImnmxR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstImnmxI : InstFields<InstForm::ImnmxI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstImnmxC : InstFields<InstForm::ImnmxC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstImulR : InstFields<InstForm::ImulR> {
    using InstFields::InstFields;
    constexpr bool ASigned() const { return Flag(40); }
    constexpr bool BSigned() const { return Flag(41); }
    constexpr bool Hilo() const { return Flag(39); }
};

struct InstImulI : InstFields<InstForm::ImulI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool ASigned() const { return Flag(40); }
    constexpr bool BSigned() const { return Flag(41); }
    constexpr bool Hilo() const { return Flag(39); }
};

struct InstImulC : InstFields<InstForm::ImulC> {
    using InstFields::InstFields;
    constexpr bool ASigned() const { return Flag(40); }
    constexpr bool BSigned() const { return Flag(41); }
    constexpr bool Hilo() const { return Flag(39); }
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
};

struct InstIsberd : InstFields<InstForm::Isberd> {
    using InstFields::InstFields;
};

struct InstIscaddR : InstFields<InstForm::IscaddR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstIscaddI : InstFields<InstForm::IscaddI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstIscaddC : InstFields<InstForm::IscaddC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstIscadd32i : InstFields<InstForm::Iscadd32i> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(52); }
};

struct InstIsetR : InstFields<InstForm::IsetR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(44); }
    constexpr bool X() const { return Flag(43); }
};

struct InstIsetI : InstFields<InstForm::IsetI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(44); }
    constexpr bool X() const { return Flag(43); }
};

struct InstIsetC : InstFields<InstForm::IsetC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(44); }
    constexpr bool X() const { return Flag(43); }
};

struct InstIsetpR : InstFields<InstForm::IsetpR> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool X() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstIsetpI : InstFields<InstForm::IsetpI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool X() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstIsetpC : InstFields<InstForm::IsetpC> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool X() const { return Flag(43); }
    constexpr bool SrcPredInv() const { return Flag(42); }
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
    constexpr bool E() const { return Flag(45); }
};

struct InstLdl : InstFields<InstForm::Ldl> {
    using InstFields::InstFields;
};

struct InstLds : InstFields<InstForm::Lds> {
    using InstFields::InstFields;
};

struct InstLeaR : InstFields<InstForm::LeaR> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(45); }
};

struct InstLeaI : InstFields<InstForm::LeaI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(45); }
};

struct InstLeaC : InstFields<InstForm::LeaC> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(45); }
};

struct InstLeaHiR : InstFields<InstForm::LeaHiR> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(37); }
};

struct InstLeaHiC : InstFields<InstForm::LeaHiC> {
    using InstFields::InstFields;
    constexpr bool NegA() const { return Flag(56); }
};

struct InstLepc : InstFields<InstForm::Lepc> {
    using InstFields::InstFields;
};

struct InstLongjmp : InstFields<InstForm::Longjmp> {
    using InstFields::InstFields;
};

struct InstLopR : InstFields<InstForm::LopR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(43); }
    constexpr bool NegA() const { return Flag(39); }
    constexpr bool NegB() const { return Flag(40); }
};

struct InstLopI : InstFields<InstForm::LopI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(43); }
    constexpr bool NegA() const { return Flag(39); }
    constexpr bool NegB() const { return Flag(40); }
};

struct InstLopC : InstFields<InstForm::LopC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(43); }
    constexpr bool NegA() const { return Flag(39); }
    constexpr bool NegB() const { return Flag(40); }
};

struct InstLop3R : InstFields<InstForm::Lop3R> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(38); }
};

struct InstLop3I : InstFields<InstForm::Lop3I> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstLop3C : InstFields<InstForm::Lop3C> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
};

struct InstLop32i : InstFields<InstForm::Lop32i> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(52); }
    constexpr bool X() const { return Flag(57); }
    constexpr bool NegA() const { return Flag(55); }
    constexpr bool NegB() const { return Flag(56); }
};

struct InstMembar : InstFields<InstForm::Membar> {
    using InstFields::InstFields;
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
    constexpr bool AbsA() const { return Flag(46); }
    constexpr bool NegA() const { return Flag(48); }
    constexpr bool Sat() const { return Flag(50); }
};

struct InstNop : InstFields<InstForm::Nop> {
    using InstFields::InstFields;
};

struct InstOutR : InstFields<InstForm::OutR> {
    using InstFields::InstFields;
};

struct InstOutI : InstFields<InstForm::OutI> {
    using InstFields::InstFields;
};

struct InstOutC : InstFields<InstForm::OutC> {
    using InstFields::InstFields;
};

struct InstP2rR : InstFields<InstForm::P2rR> {
    using InstFields::InstFields;
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstP2rI : InstFields<InstForm::P2rI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstP2rC : InstFields<InstForm::P2rC> {
    using InstFields::InstFields;
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstPbk : InstFields<InstForm::Pbk> {
    using InstFields::InstFields;
    // Signed, in bytes, from the address of the next instruction.
    constexpr int32_t BranchOffset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

struct InstPcnt : InstFields<InstForm::Pcnt> {
    using InstFields::InstFields;
    // Signed, in bytes, from the address of the next instruction.
    constexpr int32_t BranchOffset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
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
    constexpr bool Src1PredInv() const { return Flag(32); }
    constexpr bool SrcPredInv() const { return Flag(42); }
    constexpr bool BVal() const { return Flag(44); }
};

struct InstPsetp : InstFields<InstForm::Psetp> {
    using InstFields::InstFields;
    constexpr bool Src1PredInv() const { return Flag(32); }
    constexpr bool SrcPredInv() const { return Flag(42); }
};

struct InstR2b : InstFields<InstForm::R2b> {
    using InstFields::InstFields;
};

struct InstR2pR : InstFields<InstForm::R2pR> {
    using InstFields::InstFields;
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstR2pI : InstFields<InstForm::R2pI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstR2pC : InstFields<InstForm::R2pC> {
    using InstFields::InstFields;
    constexpr bool Ccpr() const { return Flag(40); }
};

struct InstRam : InstFields<InstForm::Ram> {
    using InstFields::InstFields;
};

struct InstRed : InstFields<InstForm::Red> {
    using InstFields::InstFields;
    constexpr bool E() const { return Flag(48); }
};

struct InstRet : InstFields<InstForm::Ret> {
    using InstFields::InstFields;
};

struct InstRroR : InstFields<InstForm::RroR> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstRroI : InstFields<InstForm::RroI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstRroC : InstFields<InstForm::RroC> {
    using InstFields::InstFields;
    constexpr bool AbsB() const { return Flag(49); }
    constexpr bool NegB() const { return Flag(45); }
};

struct InstRtt : InstFields<InstForm::Rtt> {
    using InstFields::InstFields;
};

struct InstS2r : InstFields<InstForm::S2r> {
    using InstFields::InstFields;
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

struct InstShfLR : InstFields<InstForm::ShfLR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool M() const { return Flag(50); }
};

struct InstShfRR : InstFields<InstForm::ShfRR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool M() const { return Flag(50); }
};

struct InstShfLI : InstFields<InstForm::ShfLI> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool M() const { return Flag(50); }
};

struct InstShfRI : InstFields<InstForm::ShfRI> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool M() const { return Flag(50); }
};

struct InstShfl : InstFields<InstForm::Shfl> {
    using InstFields::InstFields;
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

struct InstShrR : InstFields<InstForm::ShrR> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Brev() const { return Flag(40); }
    constexpr bool M() const { return Flag(39); }
};

struct InstShrI : InstFields<InstForm::ShrI> {
    using InstFields::Imm20;
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Brev() const { return Flag(40); }
    constexpr bool M() const { return Flag(39); }
};

struct InstShrC : InstFields<InstForm::ShrC> {
    using InstFields::InstFields;
    constexpr bool Signed() const { return Flag(48); }
    constexpr bool Brev() const { return Flag(40); }
    constexpr bool M() const { return Flag(39); }
};

struct InstSsy : InstFields<InstForm::Ssy> {
    using InstFields::InstFields;
    // Signed, in bytes, from the address of the next instruction.
    constexpr int32_t BranchOffset() const { return static_cast<int32_t>(Bits(20, 24) << 8) >> 8; }
};

struct InstSt : InstFields<InstForm::St> {
    using InstFields::InstFields;
};

struct InstStg : InstFields<InstForm::Stg> {
    using InstFields::InstFields;
    constexpr bool E() const { return Flag(45); }
};

struct InstStl : InstFields<InstForm::Stl> {
    using InstFields::InstFields;
};

struct InstStp : InstFields<InstForm::Stp> {
    using InstFields::InstFields;
};

struct InstSts : InstFields<InstForm::Sts> {
    using InstFields::InstFields;
};

struct InstSuatomB : InstFields<InstForm::SuatomB> {
    using InstFields::InstFields;
};

struct InstSuatom : InstFields<InstForm::Suatom> {
    using InstFields::InstFields;
};

struct InstSuatomB2 : InstFields<InstForm::SuatomB2> {
    using InstFields::InstFields;
};

struct InstSuatomCasB : InstFields<InstForm::SuatomCasB> {
    using InstFields::InstFields;
};

struct InstSuatomCas : InstFields<InstForm::SuatomCas> {
    using InstFields::InstFields;
};

struct InstSuldDB : InstFields<InstForm::SuldDB> {
    using InstFields::InstFields;
};

struct InstSuldD : InstFields<InstForm::SuldD> {
    using InstFields::InstFields;
};

struct InstSuldB : InstFields<InstForm::SuldB> {
    using InstFields::InstFields;
};

struct InstSuld : InstFields<InstForm::Suld> {
    using InstFields::InstFields;
};

struct InstSuredB : InstFields<InstForm::SuredB> {
    using InstFields::InstFields;
};

struct InstSured : InstFields<InstForm::Sured> {
    using InstFields::InstFields;
};

struct InstSustDB : InstFields<InstForm::SustDB> {
    using InstFields::InstFields;
};

struct InstSustD : InstFields<InstForm::SustD> {
    using InstFields::InstFields;
};

struct InstSustB : InstFields<InstForm::SustB> {
    using InstFields::InstFields;
};

struct InstSust : InstFields<InstForm::Sust> {
    using InstFields::InstFields;
};

struct InstSync : InstFields<InstForm::Sync> {
    using InstFields::InstFields;
    constexpr uint32_t ConditionCode() const { return Bits(0, 5); }
};

struct InstTex : InstFields<InstForm::Tex> {
    using InstFields::InstFields;
    constexpr bool Aoffi() const { return Flag(54); }
    constexpr bool Dc() const { return Flag(50); }
};

struct InstTexB : InstFields<InstForm::TexB> {
    using InstFields::InstFields;
    constexpr bool Aoffib() const { return Flag(36); }
    constexpr bool Dc() const { return Flag(50); }
};

struct InstTexs : InstFields<InstForm::Texs> {
    using InstFields::InstFields;
};

struct InstTexsF16 : InstFields<InstForm::TexsF16> {
    using InstFields::InstFields;
};

struct InstTld : InstFields<InstForm::Tld> {
    using InstFields::InstFields;
    constexpr bool Lod() const { return Flag(55); }
    constexpr bool Toff() const { return Flag(35); }
    constexpr bool Ms() const { return Flag(50); }
};

struct InstTldB : InstFields<InstForm::TldB> {
    using InstFields::InstFields;
    constexpr bool Lod() const { return Flag(55); }
    constexpr bool Toff() const { return Flag(35); }
    constexpr bool Ms() const { return Flag(50); }
};

struct InstTlds : InstFields<InstForm::Tlds> {
    using InstFields::InstFields;
};

struct InstTldsF16 : InstFields<InstForm::TldsF16> {
    using InstFields::InstFields;
};

struct InstTld4 : InstFields<InstForm::Tld4> {
    using InstFields::InstFields;
    constexpr bool Dc() const { return Flag(50); }
};

struct InstTld4B : InstFields<InstForm::Tld4B> {
    using InstFields::InstFields;
    constexpr bool Dc() const { return Flag(50); }
};

struct InstTld4s : InstFields<InstForm::Tld4s> {
    using InstFields::InstFields;
    constexpr bool Aoffi() const { return Flag(51); }
    constexpr bool Dc() const { return Flag(50); }
};

struct InstTld4sF16 : InstFields<InstForm::Tld4sF16> {
    using InstFields::InstFields;
};

struct InstTmml : InstFields<InstForm::Tmml> {
    using InstFields::InstFields;
};

struct InstTmmlB : InstFields<InstForm::TmmlB> {
    using InstFields::InstFields;
};

struct InstTxa : InstFields<InstForm::Txa> {
    using InstFields::InstFields;
};

struct InstTxd : InstFields<InstForm::Txd> {
    using InstFields::InstFields;
    constexpr bool Toff() const { return Flag(35); }
};

struct InstTxdB : InstFields<InstForm::TxdB> {
    using InstFields::InstFields;
    constexpr bool Toff() const { return Flag(35); }
};

struct InstTxq : InstFields<InstForm::Txq> {
    using InstFields::InstFields;
};

struct InstTxqB : InstFields<InstForm::TxqB> {
    using InstFields::InstFields;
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
    constexpr uint32_t ASelect() const { return Bits(36, 3) | Bits(48, 1) << 3; }
    constexpr uint32_t BSelect() const { return Bits(28, 3) | Bits(49, 1) << 3; }
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool BVideo() const { return Flag(50); }
};

struct InstVmnmx : InstFields<InstForm::Vmnmx> {
    using InstFields::InstFields;
    constexpr bool DFormat() const { return Flag(54); }
    constexpr uint32_t ASelect() const { return Bits(36, 3) | Bits(48, 1) << 3; }
    constexpr uint32_t BSelect() const { return Bits(28, 3) | Bits(49, 1) << 3; }
    constexpr bool Sat() const { return Flag(55); }
    constexpr bool Mn() const { return Flag(56); }
    constexpr bool BVideo() const { return Flag(50); }
};

struct InstVote : InstFields<InstForm::Vote> {
    using InstFields::InstFields;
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

struct InstXmadR : InstFields<InstForm::XmadR> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool HiloA() const { return Flag(53); }
    constexpr bool BSigned() const { return Flag(49); }
    constexpr bool ASigned() const { return Flag(48); }
    constexpr bool X() const { return Flag(38); }
    constexpr bool Mrg() const { return Flag(37); }
    constexpr bool Psl() const { return Flag(36); }
    constexpr bool HiloB() const { return Flag(35); }
};

struct InstXmadI : InstFields<InstForm::XmadI> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool HiloA() const { return Flag(53); }
    constexpr bool BSigned() const { return Flag(49); }
    constexpr bool ASigned() const { return Flag(48); }
    constexpr bool X() const { return Flag(38); }
    constexpr bool Mrg() const { return Flag(37); }
    constexpr bool Psl() const { return Flag(36); }
};

struct InstXmadC : InstFields<InstForm::XmadC> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool Mrg() const { return Flag(56); }
    constexpr bool Psl() const { return Flag(55); }
    constexpr bool X() const { return Flag(54); }
    constexpr bool HiloA() const { return Flag(53); }
    constexpr bool HiloB() const { return Flag(52); }
    constexpr bool BSigned() const { return Flag(49); }
    constexpr bool ASigned() const { return Flag(48); }
};

struct InstXmadRc : InstFields<InstForm::XmadRc> {
    using InstFields::InstFields;
    constexpr bool WriteCC() const { return Flag(47); }
    constexpr bool X() const { return Flag(54); }
    constexpr bool HiloA() const { return Flag(53); }
    constexpr bool HiloB() const { return Flag(52); }
    constexpr bool BSigned() const { return Flag(49); }
    constexpr bool ASigned() const { return Flag(48); }
};

} // namespace Corvane::Graphics::Shader::Instructions
