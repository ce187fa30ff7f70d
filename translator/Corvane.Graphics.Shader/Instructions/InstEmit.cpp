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
    // Integer arithmetic.
    {InstForm::IaddR, &InstEmit::IaddR},
    {InstForm::IaddI, &InstEmit::IaddI},
    {InstForm::IaddC, &InstEmit::IaddC},
    {InstForm::Iadd32i, &InstEmit::Iadd32i},
    {InstForm::Iadd3R, &InstEmit::Iadd3R},
    {InstForm::Iadd3I, &InstEmit::Iadd3I},
    {InstForm::Iadd3C, &InstEmit::Iadd3C},
    {InstForm::ImadR, &InstEmit::ImadR},
    {InstForm::ImadI, &InstEmit::ImadI},
    {InstForm::ImadC, &InstEmit::ImadC},
    {InstForm::ImadRc, &InstEmit::ImadRc},
    {InstForm::Imad32i, &InstEmit::Imad32i},
    {InstForm::ImulR, &InstEmit::ImulR},
    {InstForm::ImulI, &InstEmit::ImulI},
    {InstForm::ImulC, &InstEmit::ImulC},
    {InstForm::Imul32i, &InstEmit::Imul32i},
    {InstForm::IscaddR, &InstEmit::IscaddR},
    {InstForm::IscaddI, &InstEmit::IscaddI},
    {InstForm::IscaddC, &InstEmit::IscaddC},
    {InstForm::Iscadd32i, &InstEmit::Iscadd32i},
    {InstForm::LeaR, &InstEmit::LeaR},
    {InstForm::LeaI, &InstEmit::LeaI},
    {InstForm::LeaC, &InstEmit::LeaC},
    {InstForm::LeaHiR, &InstEmit::LeaHiR},
    {InstForm::LeaHiC, &InstEmit::LeaHiC},
    {InstForm::XmadR, &InstEmit::XmadR},
    {InstForm::XmadI, &InstEmit::XmadI},
    {InstForm::XmadC, &InstEmit::XmadC},
    {InstForm::XmadRc, &InstEmit::XmadRc},
    // Integer comparison, logic and minimum/maximum.
    {InstForm::IcmpR, &InstEmit::IcmpR},
    {InstForm::IcmpI, &InstEmit::IcmpI},
    {InstForm::IcmpC, &InstEmit::IcmpC},
    {InstForm::IcmpRc, &InstEmit::IcmpRc},
    {InstForm::IsetR, &InstEmit::IsetR},
    {InstForm::IsetI, &InstEmit::IsetI},
    {InstForm::IsetC, &InstEmit::IsetC},
    {InstForm::IsetpR, &InstEmit::IsetpR},
    {InstForm::IsetpI, &InstEmit::IsetpI},
    {InstForm::IsetpC, &InstEmit::IsetpC},
    {InstForm::LopR, &InstEmit::LopR},
    {InstForm::LopI, &InstEmit::LopI},
    {InstForm::LopC, &InstEmit::LopC},
    {InstForm::Lop32i, &InstEmit::Lop32i},
    {InstForm::Lop3R, &InstEmit::Lop3R},
    {InstForm::Lop3I, &InstEmit::Lop3I},
    {InstForm::Lop3C, &InstEmit::Lop3C},
    {InstForm::ImnmxR, &InstEmit::ImnmxR},
    {InstForm::ImnmxI, &InstEmit::ImnmxI},
    {InstForm::ImnmxC, &InstEmit::ImnmxC},
    // Moves, predicates, shifts and the multifunction unit.
    {InstForm::MovR, &InstEmit::MovR},
    {InstForm::MovI, &InstEmit::MovI},
    {InstForm::MovC, &InstEmit::MovC},
    {InstForm::Mov32i, &InstEmit::Mov32i},
    {InstForm::SelR, &InstEmit::SelR},
    {InstForm::SelI, &InstEmit::SelI},
    {InstForm::SelC, &InstEmit::SelC},
    {InstForm::S2r, &InstEmit::S2r},
    {InstForm::R2pR, &InstEmit::R2pR},
    {InstForm::R2pI, &InstEmit::R2pI},
    {InstForm::R2pC, &InstEmit::R2pC},
    {InstForm::P2rR, &InstEmit::P2rR},
    {InstForm::P2rI, &InstEmit::P2rI},
    {InstForm::P2rC, &InstEmit::P2rC},
    {InstForm::Pset, &InstEmit::Pset},
    {InstForm::Psetp, &InstEmit::Psetp},
    {InstForm::Nop, &InstEmit::Nop},
    {InstForm::ShfLR, &InstEmit::ShfLR},
    {InstForm::ShfRR, &InstEmit::ShfRR},
    {InstForm::ShfLI, &InstEmit::ShfLI},
    {InstForm::ShfRI, &InstEmit::ShfRI},
    {InstForm::ShlR, &InstEmit::ShlR},
    {InstForm::ShlI, &InstEmit::ShlI},
    {InstForm::ShlC, &InstEmit::ShlC},
    {InstForm::ShrR, &InstEmit::ShrR},
    {InstForm::ShrI, &InstEmit::ShrI},
    {InstForm::ShrC, &InstEmit::ShrC},
    {InstForm::Mufu, &InstEmit::Mufu},
    {InstForm::RroR, &InstEmit::RroR},
    {InstForm::RroI, &InstEmit::RroI},
    {InstForm::RroC, &InstEmit::RroC},
    // Video and warp.
    {InstForm::Vmad, &InstEmit::Vmad},
    {InstForm::Vmnmx, &InstEmit::Vmnmx},
    {InstForm::Vsetp, &InstEmit::Vsetp},
    {InstForm::Fswzadd, &InstEmit::Fswzadd},
    {InstForm::Shfl, &InstEmit::Shfl},
    {InstForm::Vote, &InstEmit::Vote},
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
