// The instruction emitters: one function per Maxwell instruction form, taking the emitter
// context positioned on an instruction of that form.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"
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
