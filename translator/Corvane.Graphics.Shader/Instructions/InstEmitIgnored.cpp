// The forms the translator recognises but does not translate: they decode, split blocks and
// count like any other instruction, and append no operation. A shader that depends on one runs
// with it skipped: its destinations keep their values, memory is not touched, and absolute
// jumps, calls and returns transfer no control.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Translation::EmitterContext;

// Compare-and-swap atomics.
void InstEmit::AtomCas(EmitterContext &) {}
void InstEmit::AtomsCas(EmitterContext &) {}

// Barrier and special registers.
void InstEmit::B2r(EmitterContext &) {}
void InstEmit::R2b(EmitterContext &) {}
void InstEmit::Cs2r(EmitterContext &) {}

// Debug and traps.
void InstEmit::Bpt(EmitterContext &) {}
void InstEmit::Ide(EmitterContext &) {}
void InstEmit::Ram(EmitterContext &) {}
void InstEmit::Sam(EmitterContext &) {}
void InstEmit::Rtt(EmitterContext &) {}

// Cache control.
void InstEmit::Cctl(EmitterContext &) {}
void InstEmit::Cctll(EmitterContext &) {}
void InstEmit::Cctlt(EmitterContext &) {}

// Float range check.
void InstEmit::FchkR(EmitterContext &) {}
void InstEmit::FchkI(EmitterContext &) {}
void InstEmit::FchkC(EmitterContext &) {}

// Call-return stack and local memory base.
void InstEmit::Getcrsptr(EmitterContext &) {}
void InstEmit::Setcrsptr(EmitterContext &) {}
void InstEmit::Getlmembase(EmitterContext &) {}
void InstEmit::Setlmembase(EmitterContext &) {}

// Integer dot product and split multiply-add.
void InstEmit::IdpR(EmitterContext &) {}
void InstEmit::IdpC(EmitterContext &) {}
void InstEmit::ImadspR(EmitterContext &) {}
void InstEmit::ImadspI(EmitterContext &) {}
void InstEmit::ImadspC(EmitterContext &) {}
void InstEmit::ImadspRc(EmitterContext &) {}

// Absolute jumps, calls and returns.
void InstEmit::Jcal(EmitterContext &) {}
void InstEmit::Jmp(EmitterContext &) {}
void InstEmit::Jmx(EmitterContext &) {}
void InstEmit::Lepc(EmitterContext &) {}
void InstEmit::Longjmp(EmitterContext &) {}
void InstEmit::Plongjmp(EmitterContext &) {}
void InstEmit::Pexit(EmitterContext &) {}
void InstEmit::Pret(EmitterContext &) {}

// Generic memory.
void InstEmit::Ld(EmitterContext &) {}
void InstEmit::St(EmitterContext &) {}
void InstEmit::Stp(EmitterContext &) {}

// Pixel information.
void InstEmit::Pixld(EmitterContext &) {}

// Byte permute.
void InstEmit::PrmtR(EmitterContext &) {}
void InstEmit::PrmtI(EmitterContext &) {}
void InstEmit::PrmtC(EmitterContext &) {}
void InstEmit::PrmtRc(EmitterContext &) {}

// Texture access query.
void InstEmit::Txa(EmitterContext &) {}

// Video (SIMD) arithmetic.
void InstEmit::Vabsdiff(EmitterContext &) {}
void InstEmit::Vabsdiff4(EmitterContext &) {}
void InstEmit::Vadd(EmitterContext &) {}
void InstEmit::Vset(EmitterContext &) {}
void InstEmit::Vshl(EmitterContext &) {}
void InstEmit::Vshr(EmitterContext &) {}

// Vote across vertices.
void InstEmit::Votevtg(EmitterContext &) {}

} // namespace Corvane::Graphics::Shader::Instructions
