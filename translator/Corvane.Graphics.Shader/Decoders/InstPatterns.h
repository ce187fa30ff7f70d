// The opcode patterns of the instruction table as data, for the table's construction and for
// the field records, which take their shared operands from the properties of their form.
#pragma once

#include "Corvane.Graphics.Shader/Decoders/InstForm.h"
#include "Corvane.Graphics.Shader/Decoders/InstName.h"
#include "Corvane.Graphics.Shader/Decoders/InstProps.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace Corvane::Graphics::Shader::Decoders
{

struct InstPattern {
    std::string_view Bits; // bits 63-50 of the word, bit 63 first: '1', '0' or 'x' (don't care)
    InstName Name;
    InstForm Form;
    OperandForm Operands;
    InstProps Props;
};

// Every significant bit of a word's table index (bits 63-50).
inline constexpr int InstPatternBitCount = 14;

// The patterns in the order the table adds them.
inline constexpr auto InstPatterns = [] {
    using enum InstProps;
    return std::array{
#define ZYQ_INST(form, name, operands, props, bits)                                                \
    InstPattern{bits, InstName::name, InstForm::form, OperandForm::operands, props},
#define ZYQ_INST_PATTERN ZYQ_INST
#include "Corvane.Graphics.Shader/Decoders/InstTable.def"
#undef ZYQ_INST
#undef ZYQ_INST_PATTERN
    };
}();

static_assert(InstPatterns.size() == 294);

// The table is built at start-up, so malformed patterns are caught when compiling instead.
static_assert(std::ranges::all_of(InstPatterns, [](const InstPattern &pattern) {
    return pattern.Bits.size() == InstPatternBitCount &&
           pattern.Bits.find_first_not_of("01x") == std::string_view::npos;
}));

// The properties of a form: those of its patterns together (CCTLT has two, one with Rc).
constexpr InstProps PropsOf(InstForm form)
{
    InstProps props = InstProps::None;
    for (const InstPattern &pattern : InstPatterns) {
        if (pattern.Form == form) {
            props = props | pattern.Props;
        }
    }
    return props;
}

constexpr OperandForm OperandsOf(InstForm form)
{
    for (const InstPattern &pattern : InstPatterns) {
        if (pattern.Form == form) {
            return pattern.Operands;
        }
    }
    return OperandForm::None;
}

} // namespace Corvane::Graphics::Shader::Decoders
