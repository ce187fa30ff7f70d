/*
 * Expands the opcode patterns into a flat table of 16384 entries, so that classifying a word takes
 * one read. The first lookup builds the table through the constructor, which hands each pattern
 * and the emitter of its form to Add. Later lookups only read it.
 */
#include "Corvane.Graphics.Shader/Decoders/InstTable.h"

#include "Corvane.Graphics.Shader/Decoders/InstPatterns.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <vector>

namespace Corvane::Graphics::Shader::Decoders
{

InstOp InstTable::GetOp(uint64_t address, uint64_t word)
{
    // The shift leaves 14 bits, so the index stays below EntryCount.
    const TableEntry &entry = Instance().entries_[word >> 50];
    return {entry.Emitter, address, word, entry.Props, entry.Name, entry.Form};
}

const InstTable &InstTable::Instance()
{
    static const InstTable table;
    return table;
}

InstTable::InstTable()
{
    for (const InstPattern &pattern : InstPatterns) {
        Add(pattern.Bits, pattern.Name, pattern.Form,
            Instructions::InstEmit::EmitterOf(pattern.Form), pattern.Props);
    }
}

void InstTable::Add(std::string_view pattern, InstName name, InstForm form, InstEmitter emitter,
                    InstProps props)
{
    uint32_t base = 0;
    std::vector<int> dontCareBits; // index bit numbers, most significant first
    for (int i = 0; i < InstPatternBitCount; i++) {
        const int bit = InstPatternBitCount - 1 - i;
        if (pattern[i] == '1') {
            base |= 1u << bit;
        } else if (pattern[i] == 'x') {
            dontCareBits.push_back(bit);
        }
    }

    const auto xBits = static_cast<int32_t>(dontCareBits.size());
    // Spreads the bits of combination over the free positions: with index bits 3 and 0 free,
    // combination 2 sets bit 0 only.
    for (uint32_t combination = 0; combination < 1u << xBits; combination++) {
        uint32_t index = base;
        for (int j = 0; j < xBits; j++) {
            index |= (combination >> j & 1) << dontCareBits[j];
        }
        TableEntry &entry = entries_[index];
        // Between patterns with equally many don't-care bits, the one added first keeps the entry.
        if (entry.Form == InstForm::Invalid || entry.XBits > xBits) {
            entry = {emitter, xBits, props, name, form};
        }
    }
}

} // namespace Corvane::Graphics::Shader::Decoders
