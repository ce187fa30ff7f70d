/*
 * Binds instruction forms to their emitter functions and answers lookups by form. The list of
 * pairs is spread at compile time into an array indexed by the form's numeric value, so a lookup
 * costs one bounds check and one read. Forms without a pair keep a null slot, which callers must
 * test before they call the result.
 */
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
    // Textures.
    {InstForm::Tex, &InstEmit::Tex},
    {InstForm::TexB, &InstEmit::TexB},
    {InstForm::Tld, &InstEmit::Tld},
    {InstForm::TldB, &InstEmit::TldB},
    {InstForm::Tld4, &InstEmit::Tld4},
    {InstForm::Tld4B, &InstEmit::Tld4B},
    {InstForm::Tmml, &InstEmit::Tmml},
    {InstForm::TmmlB, &InstEmit::TmmlB},
    {InstForm::Txd, &InstEmit::Txd},
    {InstForm::TxdB, &InstEmit::TxdB},
    {InstForm::Txq, &InstEmit::Txq},
    {InstForm::TxqB, &InstEmit::TxqB},
    {InstForm::Texs, &InstEmit::Texs},
    {InstForm::TexsF16, &InstEmit::TexsF16},
    {InstForm::Tlds, &InstEmit::Tlds},
    {InstForm::TldsF16, &InstEmit::TldsF16},
    {InstForm::Tld4s, &InstEmit::Tld4s},
    {InstForm::Tld4sF16, &InstEmit::Tld4sF16},
    // Surfaces.
    {InstForm::Suld, &InstEmit::Suld},
    {InstForm::SuldB, &InstEmit::SuldB},
    {InstForm::SuldD, &InstEmit::SuldD},
    {InstForm::SuldDB, &InstEmit::SuldDB},
    {InstForm::Sust, &InstEmit::Sust},
    {InstForm::SustB, &InstEmit::SustB},
    {InstForm::SustD, &InstEmit::SustD},
    {InstForm::SustDB, &InstEmit::SustDB},
    {InstForm::Suatom, &InstEmit::Suatom},
    {InstForm::SuatomB, &InstEmit::SuatomB},
    {InstForm::SuatomB2, &InstEmit::SuatomB2},
    {InstForm::SuatomCas, &InstEmit::SuatomCas},
    {InstForm::SuatomCasB, &InstEmit::SuatomCasB},
    {InstForm::Sured, &InstEmit::Sured},
    {InstForm::SuredB, &InstEmit::SuredB},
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

// The lambda is called on the spot to initialise a constexpr variable, so the whole table is
// computed by the compiler and nothing runs at start-up. Declaring or defining an emitter does not
// bind it; its form stays null until a pair is added to the list above.
constexpr auto EmittersByForm = [] {
    // The empty braces set every slot to null, which both the duplicate check below and the answer
    // for unbound forms rely on.
    std::array<InstEmitter, Decoders::InstFormCount> emitters{};
    for (const auto &[form, emitter] : BoundEmitters) {
        // Without this check a later pair would silently replace an earlier one for the same form.
        // It cannot notice a form paired with another form's emitter, because all emitters share
        // one function type.
        if (emitters[static_cast<size_t>(form)] != nullptr) {
            throw "a form is bound to two emitters"; // stops the compilation
        }
        // The form's value picks the slot, so the order of the pairs has no effect. A value past
        // the array's end would also be rejected by the compiler, since constant evaluation does
        // not allow an access out of bounds.
        emitters[static_cast<size_t>(form)] = emitter;
    }
    return emitters;
}();

} // namespace

// Returns the function without calling it; the caller passes it a context positioned on an
// instruction of that form.
InstEmitter InstEmit::EmitterOf(InstForm form)
{
    const auto index = static_cast<size_t>(form);
    // The array's index operator does not check its range, so the comparison keeps a value at or
    // beyond InstFormCount from reading past the table; it gets null, just like a form that has no
    // pair.
    return index < EmittersByForm.size() ? EmittersByForm[index] : nullptr;
}

} // namespace Corvane::Graphics::Shader::Instructions
