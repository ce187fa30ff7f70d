// The instruction emitters: one function per Maxwell instruction form, taking the emitter
// context positioned on an instruction of that form.
#pragma once

#include <stdint.h>

#include <functional>

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"
#include "Corvane.Graphics.Shader/Instructions/InstEnums.h"
#include "Corvane.Graphics.Shader/Instructions/InstIntEnums.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureFlags.h"
#include "Corvane.Graphics.Shader/SamplerType.h"

namespace Corvane::Graphics::Shader::Instructions
{

enum class TexDim : uint32_t;

class InstEmit
{
  public:
    InstEmit() = delete;

    // The emitter bound to form, or null for a form whose emitter is not there (and for
    // Invalid).
    static Decoders::InstEmitter EmitterOf(Decoders::InstForm form);

#define ZYQ_INST(form, name, operands, props, bits)                                                \
    static void form(Translation::EmitterContext &context);
#define ZYQ_INST_PATTERN(form, name, operands, props, bits)
#include "Corvane.Graphics.Shader/Decoders/InstTable.def"
#undef ZYQ_INST
#undef ZYQ_INST_PATTERN

    // The branch of the current instruction to target, under its guard predicate and
    // condition test; nothing when target is the next instruction.
    static void EmitBranch(Translation::EmitterContext &context, uint64_t target);
    // The pop of BRK, CONT or SYNC: a branch to the target of the one push that reaches the
    // block, or one test per push of the number that the push left in the block's local.
    static void EmitBrkContSync(Translation::EmitterContext &context);
    // The push of SSY, PBK or PCNT: writes into the local of each block that can pop its token
    // the number under which that block knows this push.
    static void EmitPbkPcntSsy(Translation::EmitterContext &context);

    // The boolean of the 5-bit condition-code test code over the flags of the condition codes;
    // a constant of defaultValue for the tests not modelled (24-29).
    static IntermediateRepresentation::Operand *GetCondition(Translation::EmitterContext &context,
                                                             uint32_t code, int32_t defaultValue);

    // Integer arithmetic, comparison, logic, moves, shifts, video and warp instructions: the
    // bodies that the forms of one instruction share.
    using Operand = IntermediateRepresentation::Operand;
    using EmitterContext = Translation::EmitterContext;

    static void EmitIadd(EmitterContext &context, Operand *srcA, Operand *srcB, int rd,
                         AvgMode avgMode, bool extended, bool writeCC);
    static void EmitIadd3(EmitterContext &context, Lrs mode, Operand *srcA, Operand *srcB,
                          Operand *srcC, HalfSelect partA, HalfSelect partB, HalfSelect partC,
                          int rd, bool negateA, bool negateB, bool negateC);
    static void EmitImad(EmitterContext &context, Operand *srcA, Operand *srcB, Operand *srcC,
                         int rd, AvgMode avgMode, bool signedA, bool signedB, bool high);
    static void EmitIscadd(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, int shift,
                           AvgMode avgMode, bool writeCC);
    static void EmitLea(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, bool negateA,
                        int shift);
    static void EmitLeaHi(EmitterContext &context, Operand *srcA, Operand *srcB, Operand *srcC,
                          int rd, bool negateA, int shift);
    static void EmitXmad(EmitterContext &context, XmadCop mode, Operand *srcA, Operand *srcB,
                         Operand *srcC, int rd, bool signedA, bool signedB, bool highA, bool highB,
                         bool productShiftLeft, bool merge, bool extended, bool writeCC);
    static void EmitXmad(EmitterContext &context, XmadCop2 mode, Operand *srcA, Operand *srcB,
                         Operand *srcC, int rd, bool signedA, bool signedB, bool highA, bool highB,
                         bool productShiftLeft, bool merge, bool extended, bool writeCC);
    // With setCC, the carry, overflow, zero and sign flags of res = a + b (+ carry when
    // extended).
    static void SetIaddFlags(EmitterContext &context, Operand *res, Operand *srcA, Operand *srcB,
                             bool setCC, bool extended);

    static void EmitIcmp(EmitterContext &context, IComp cond, Operand *srcA, Operand *srcB,
                         Operand *srcC, int rd, bool isSigned);
    static void EmitIset(EmitterContext &context, IComp cond, BoolOp bop, Operand *srcA,
                         Operand *srcB, int srcPred, bool srcPredInv, int rd, bool boolFloat,
                         bool isSigned, bool extended, bool writeCC);
    static void EmitIsetp(EmitterContext &context, IComp cond, BoolOp bop, Operand *srcA,
                          Operand *srcB, int srcPred, bool srcPredInv, int destPred,
                          int destPredInv, bool isSigned, bool extended);
    // The boolean of a compared with b; ArgumentException for a condition above 7.
    static Operand *GetIntComparison(EmitterContext &context, IComp cond, Operand *srcA,
                                     Operand *srcB, bool isSigned);
    // The same for the high words of 64-bit values whose low words set the zero and carry flags.
    static Operand *GetIntComparisonExtended(EmitterContext &context, IComp cond, Operand *srcA,
                                             Operand *srcB, bool isSigned);
    static void EmitLop(EmitterContext &context, LogicOp logicOp, PredicateOp predOp, Operand *srcA,
                        Operand *srcB, int rd, int destPred, bool invertA, bool invertB,
                        bool extended, bool writeCC);
    static void EmitLopPredWrite(EmitterContext &context, Operand *result, PredicateOp predOp,
                                 int pred);
    static void EmitImnmx(EmitterContext &context, Operand *srcA, Operand *srcB, Operand *isMin,
                          int rd, bool isSigned, bool writeCC);

    // The guest's warp has GuestWarpSize lanes over the host's subgroup of HostSubgroupSize
    // (as the accessor reports it); EmitLoadHostLaneId is the host's lane id, which counts past
    // the warp where the subgroup is wider, EmitLoadSubgroupLaneId the guest's.
    static constexpr int GuestWarpSize = 32;
    static int HostSubgroupSize(EmitterContext &context);
    static Operand *EmitLoadHostLaneId(EmitterContext &context);
    // Of a host value with one 32-bit word per warp of lanes (wordOf(n) emits word n), the
    // word of the lane's warp: word 0 where the host's subgroup is no wider than the warp.
    static Operand *EmitWarpWord(EmitterContext &context,
                                 const std::function<Operand *(int word)> &wordOf);
    static Operand *EmitLoadSubgroupLaneId(EmitterContext &context);
    static Operand *EmitLoadSubgroupMask(EmitterContext &context,
                                         IntermediateRepresentation::IoVariable variable);
    static void EmitR2p(EmitterContext &context, Operand *value, Operand *mask, int byteSel,
                        bool ccpr);
    static void EmitP2r(EmitterContext &context, Operand *value, Operand *dest, Operand *mask,
                        int byteSel, bool ccpr);
    static void EmitShf(EmitterContext &context, MaxShift maxShift, Operand *srcA, Operand *srcB,
                        Operand *srcC, int rd, bool mask, bool left, bool writeCC);
    static void EmitShl(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, bool mask);
    static void EmitShr(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, bool mask,
                        bool bitReverse, bool isSigned);

    // The vote of the active lanes, or null for an invalid mode.
    static Operand *EmitVote(EmitterContext &context, VoteMode voteMode, Operand *pred);
    // The 32-bit ballot of the lane's group of 32 lanes.
    static Operand *EmitBallot(EmitterContext &context, Operand *pred);
    // Textures: the sampler type of a texture instruction's dimension field; and the
    // TextureSample operation of a texture of type, with the binding of handle for a bound
    // texture (the handle of a bindless one is its first source).
    static SamplerType ConvertSamplerType(TexDim dim);
    static void EmitTextureSample(Translation::EmitterContext &context, SamplerType type,
                                  IntermediateRepresentation::TextureFlags flags, int handle,
                                  uint32_t componentMask,
                                  std::vector<IntermediateRepresentation::Operand *> dests,
                                  std::vector<IntermediateRepresentation::Operand *> sources);
};

} // namespace Corvane::Graphics::Shader::Instructions
