// The instruction emitters: one function per Maxwell instruction form, taking the emitter
// context positioned on an instruction of that form.
#pragma once

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"

namespace Corvane::Graphics::Shader::Instructions
{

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
};

} // namespace Corvane::Graphics::Shader::Instructions
