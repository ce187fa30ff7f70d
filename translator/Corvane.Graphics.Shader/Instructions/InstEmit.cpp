#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <array>
#include <utility>

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::InstEmitter;
using Decoders::InstForm;

namespace
{

// The forms that have an emitter; the table leaves every other form without one, so the
// driver treats its words as unknown instructions.
constexpr std::pair<InstForm, InstEmitter> BoundEmitters[] = {
    // Flow control.
    {InstForm::Bra, &InstEmit::Bra},
    {InstForm::Brk, &InstEmit::Brk},
    {InstForm::Brx, &InstEmit::Brx},
    {InstForm::Cal, &InstEmit::Cal},
    {InstForm::Cont, &InstEmit::Cont},
    {InstForm::Exit, &InstEmit::Exit},
    {InstForm::Kil, &InstEmit::Kil},
    {InstForm::Pbk, &InstEmit::Pbk},
    {InstForm::Pcnt, &InstEmit::Pcnt},
    {InstForm::Ret, &InstEmit::Ret},
    {InstForm::Ssy, &InstEmit::Ssy},
    {InstForm::Sync, &InstEmit::Sync},
    // Float arithmetic.
    {InstForm::DaddR, &InstEmit::DaddR},
    {InstForm::DaddI, &InstEmit::DaddI},
    {InstForm::DaddC, &InstEmit::DaddC},
    {InstForm::DfmaR, &InstEmit::DfmaR},
    {InstForm::DfmaI, &InstEmit::DfmaI},
    {InstForm::DfmaC, &InstEmit::DfmaC},
    {InstForm::DfmaRc, &InstEmit::DfmaRc},
    {InstForm::DmulR, &InstEmit::DmulR},
    {InstForm::DmulI, &InstEmit::DmulI},
    {InstForm::DmulC, &InstEmit::DmulC},
    {InstForm::FaddR, &InstEmit::FaddR},
    {InstForm::FaddI, &InstEmit::FaddI},
    {InstForm::FaddC, &InstEmit::FaddC},
    {InstForm::Fadd32i, &InstEmit::Fadd32i},
    {InstForm::FfmaR, &InstEmit::FfmaR},
    {InstForm::FfmaI, &InstEmit::FfmaI},
    {InstForm::FfmaC, &InstEmit::FfmaC},
    {InstForm::FfmaRc, &InstEmit::FfmaRc},
    {InstForm::Ffma32i, &InstEmit::Ffma32i},
    {InstForm::FmulR, &InstEmit::FmulR},
    {InstForm::FmulI, &InstEmit::FmulI},
    {InstForm::FmulC, &InstEmit::FmulC},
    {InstForm::Fmul32i, &InstEmit::Fmul32i},
    {InstForm::Hadd2R, &InstEmit::Hadd2R},
    {InstForm::Hadd2I, &InstEmit::Hadd2I},
    {InstForm::Hadd2C, &InstEmit::Hadd2C},
    {InstForm::Hadd232i, &InstEmit::Hadd232i},
    {InstForm::Hfma2R, &InstEmit::Hfma2R},
    {InstForm::Hfma2I, &InstEmit::Hfma2I},
    {InstForm::Hfma2C, &InstEmit::Hfma2C},
    {InstForm::Hfma2Rc, &InstEmit::Hfma2Rc},
    {InstForm::Hfma232i, &InstEmit::Hfma232i},
    {InstForm::Hmul2R, &InstEmit::Hmul2R},
    {InstForm::Hmul2I, &InstEmit::Hmul2I},
    {InstForm::Hmul2C, &InstEmit::Hmul2C},
    {InstForm::Hmul232i, &InstEmit::Hmul232i},
    // Float comparison, minimum and maximum.
    {InstForm::DsetR, &InstEmit::DsetR},
    {InstForm::DsetI, &InstEmit::DsetI},
    {InstForm::DsetC, &InstEmit::DsetC},
    {InstForm::DsetpR, &InstEmit::DsetpR},
    {InstForm::DsetpI, &InstEmit::DsetpI},
    {InstForm::DsetpC, &InstEmit::DsetpC},
    {InstForm::FcmpR, &InstEmit::FcmpR},
    {InstForm::FcmpI, &InstEmit::FcmpI},
    {InstForm::FcmpC, &InstEmit::FcmpC},
    {InstForm::FcmpRc, &InstEmit::FcmpRc},
    {InstForm::FsetR, &InstEmit::FsetR},
    {InstForm::FsetI, &InstEmit::FsetI},
    {InstForm::FsetC, &InstEmit::FsetC},
    {InstForm::FsetpR, &InstEmit::FsetpR},
    {InstForm::FsetpI, &InstEmit::FsetpI},
    {InstForm::FsetpC, &InstEmit::FsetpC},
    {InstForm::Hset2R, &InstEmit::Hset2R},
    {InstForm::Hset2I, &InstEmit::Hset2I},
    {InstForm::Hset2C, &InstEmit::Hset2C},
    {InstForm::Hsetp2R, &InstEmit::Hsetp2R},
    {InstForm::Hsetp2I, &InstEmit::Hsetp2I},
    {InstForm::Hsetp2C, &InstEmit::Hsetp2C},
    {InstForm::DmnmxR, &InstEmit::DmnmxR},
    {InstForm::DmnmxI, &InstEmit::DmnmxI},
    {InstForm::DmnmxC, &InstEmit::DmnmxC},
    {InstForm::FmnmxR, &InstEmit::FmnmxR},
    {InstForm::FmnmxI, &InstEmit::FmnmxI},
    {InstForm::FmnmxC, &InstEmit::FmnmxC},
    // Conversions.
    {InstForm::F2fR, &InstEmit::F2fR},
    {InstForm::F2fI, &InstEmit::F2fI},
    {InstForm::F2fC, &InstEmit::F2fC},
    {InstForm::F2iR, &InstEmit::F2iR},
    {InstForm::F2iI, &InstEmit::F2iI},
    {InstForm::F2iC, &InstEmit::F2iC},
    {InstForm::I2fR, &InstEmit::I2fR},
    {InstForm::I2fI, &InstEmit::I2fI},
    {InstForm::I2fC, &InstEmit::I2fC},
    {InstForm::I2iR, &InstEmit::I2iR},
    {InstForm::I2iI, &InstEmit::I2iI},
    {InstForm::I2iC, &InstEmit::I2iC},
    // Bitfields and condition-code tests.
    {InstForm::BfeR, &InstEmit::BfeR},
    {InstForm::BfeI, &InstEmit::BfeI},
    {InstForm::BfeC, &InstEmit::BfeC},
    {InstForm::BfiR, &InstEmit::BfiR},
    {InstForm::BfiI, &InstEmit::BfiI},
    {InstForm::BfiC, &InstEmit::BfiC},
    {InstForm::BfiRc, &InstEmit::BfiRc},
    {InstForm::FloR, &InstEmit::FloR},
    {InstForm::FloI, &InstEmit::FloI},
    {InstForm::FloC, &InstEmit::FloC},
    {InstForm::PopcR, &InstEmit::PopcR},
    {InstForm::PopcI, &InstEmit::PopcI},
    {InstForm::PopcC, &InstEmit::PopcC},
    {InstForm::Cset, &InstEmit::Cset},
    {InstForm::Csetp, &InstEmit::Csetp},
    // Memory.
    {InstForm::Atom, &InstEmit::Atom},
    {InstForm::Atoms, &InstEmit::Atoms},
    {InstForm::Ldc, &InstEmit::Ldc},
    {InstForm::Ldg, &InstEmit::Ldg},
    {InstForm::Ldl, &InstEmit::Ldl},
    {InstForm::Lds, &InstEmit::Lds},
    {InstForm::Red, &InstEmit::Red},
    {InstForm::Stg, &InstEmit::Stg},
    {InstForm::Stl, &InstEmit::Stl},
    {InstForm::Sts, &InstEmit::Sts},
    // Recognised, translated to nothing.
    {InstForm::AtomCas, &InstEmit::AtomCas},
    {InstForm::AtomsCas, &InstEmit::AtomsCas},
    {InstForm::B2r, &InstEmit::B2r},
    {InstForm::R2b, &InstEmit::R2b},
    {InstForm::Cs2r, &InstEmit::Cs2r},
    {InstForm::Bpt, &InstEmit::Bpt},
    {InstForm::Ide, &InstEmit::Ide},
    {InstForm::Ram, &InstEmit::Ram},
    {InstForm::Sam, &InstEmit::Sam},
    {InstForm::Rtt, &InstEmit::Rtt},
    {InstForm::Cctl, &InstEmit::Cctl},
    {InstForm::Cctll, &InstEmit::Cctll},
    {InstForm::Cctlt, &InstEmit::Cctlt},
    {InstForm::FchkR, &InstEmit::FchkR},
    {InstForm::FchkI, &InstEmit::FchkI},
    {InstForm::FchkC, &InstEmit::FchkC},
    {InstForm::Getcrsptr, &InstEmit::Getcrsptr},
    {InstForm::Setcrsptr, &InstEmit::Setcrsptr},
    {InstForm::Getlmembase, &InstEmit::Getlmembase},
    {InstForm::Setlmembase, &InstEmit::Setlmembase},
    {InstForm::IdpR, &InstEmit::IdpR},
    {InstForm::IdpC, &InstEmit::IdpC},
    {InstForm::ImadspR, &InstEmit::ImadspR},
    {InstForm::ImadspI, &InstEmit::ImadspI},
    {InstForm::ImadspC, &InstEmit::ImadspC},
    {InstForm::ImadspRc, &InstEmit::ImadspRc},
    {InstForm::Jcal, &InstEmit::Jcal},
    {InstForm::Jmp, &InstEmit::Jmp},
    {InstForm::Jmx, &InstEmit::Jmx},
    {InstForm::Lepc, &InstEmit::Lepc},
    {InstForm::Longjmp, &InstEmit::Longjmp},
    {InstForm::Plongjmp, &InstEmit::Plongjmp},
    {InstForm::Pexit, &InstEmit::Pexit},
    {InstForm::Pret, &InstEmit::Pret},
    {InstForm::Ld, &InstEmit::Ld},
    {InstForm::St, &InstEmit::St},
    {InstForm::Stp, &InstEmit::Stp},
    {InstForm::Pixld, &InstEmit::Pixld},
    {InstForm::PrmtR, &InstEmit::PrmtR},
    {InstForm::PrmtI, &InstEmit::PrmtI},
    {InstForm::PrmtC, &InstEmit::PrmtC},
    {InstForm::PrmtRc, &InstEmit::PrmtRc},
    {InstForm::Txa, &InstEmit::Txa},
    {InstForm::Vabsdiff, &InstEmit::Vabsdiff},
    {InstForm::Vabsdiff4, &InstEmit::Vabsdiff4},
    {InstForm::Vadd, &InstEmit::Vadd},
    {InstForm::Vset, &InstEmit::Vset},
    {InstForm::Vshl, &InstEmit::Vshl},
    {InstForm::Vshr, &InstEmit::Vshr},
    {InstForm::Votevtg, &InstEmit::Votevtg},
};

constexpr auto EmittersByForm = [] {
    std::array<InstEmitter, Decoders::InstFormCount> emitters{};
    for (const auto &[form, emitter] : BoundEmitters) {
        if (emitters[static_cast<size_t>(form)] != nullptr) {
            throw "a form is bound to two emitters"; // stops the compilation
        }
        emitters[static_cast<size_t>(form)] = emitter;
    }
    return emitters;
}();

} // namespace

InstEmitter InstEmit::EmitterOf(InstForm form)
{
    const auto index = static_cast<size_t>(form);
    return index < EmittersByForm.size() ? EmittersByForm[index] : nullptr;
}

} // namespace Corvane::Graphics::Shader::Instructions
