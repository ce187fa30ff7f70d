// The forms the translator recognises but does not translate: they decode, split blocks and
// count like any other instruction, and append no operation. A shader that depends on one runs
// with it skipped: its destinations keep their values, memory is not touched, and absolute
// jumps, calls and returns transfer no control. Each is recorded as lost, for the job's report.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Translation::EmitterContext;

namespace
{

void Lose(EmitterContext &context)
{
    context.GetTranslatorContext().RecordLostInstruction(
        context.CurrentOp, Translation::LostInstruction::Reason::NoTranslation);
}

} // namespace

// Compare-and-swap atomics.
void InstEmit::AtomCas(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::AtomsCas(EmitterContext &context)
{
    Lose(context);
}

// Barrier and special registers.
void InstEmit::B2r(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::R2b(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Cs2r(EmitterContext &context)
{
    Lose(context);
}

// Debug and traps.
void InstEmit::Bpt(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Ide(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Ram(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Sam(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Rtt(EmitterContext &context)
{
    Lose(context);
}

// Cache control.
void InstEmit::Cctl(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Cctll(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Cctlt(EmitterContext &context)
{
    Lose(context);
}

// Float range check.
void InstEmit::FchkR(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::FchkI(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::FchkC(EmitterContext &context)
{
    Lose(context);
}

// Call-return stack and local memory base.
void InstEmit::Getcrsptr(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Setcrsptr(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Getlmembase(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Setlmembase(EmitterContext &context)
{
    Lose(context);
}

// Integer dot product and split multiply-add.
void InstEmit::IdpR(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::IdpC(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::ImadspR(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::ImadspI(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::ImadspC(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::ImadspRc(EmitterContext &context)
{
    Lose(context);
}

// Absolute jumps, calls and returns.
void InstEmit::Jcal(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Jmp(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Jmx(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Lepc(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Longjmp(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Plongjmp(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Pexit(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Pret(EmitterContext &context)
{
    Lose(context);
}

// Generic memory.
void InstEmit::Ld(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::St(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Stp(EmitterContext &context)
{
    Lose(context);
}

// Pixel information.
void InstEmit::Pixld(EmitterContext &context)
{
    Lose(context);
}

// Byte permute.
void InstEmit::PrmtR(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::PrmtI(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::PrmtC(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::PrmtRc(EmitterContext &context)
{
    Lose(context);
}

// Texture access query.
void InstEmit::Txa(EmitterContext &context)
{
    Lose(context);
}

// Video (SIMD) arithmetic.
void InstEmit::Vabsdiff(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Vabsdiff4(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Vadd(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Vset(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Vshl(EmitterContext &context)
{
    Lose(context);
}
void InstEmit::Vshr(EmitterContext &context)
{
    Lose(context);
}

// Vote across vertices.
void InstEmit::Votevtg(EmitterContext &context)
{
    Lose(context);
}

} // namespace Corvane::Graphics::Shader::Instructions
