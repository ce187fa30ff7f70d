// The Maxwell instruction table: classifies an instruction word by one indexed read on its
// top 14 bits.
#pragma once

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Corvane::Graphics::Shader::Decoders
{

class InstTable
{
  public:
    struct TableEntry {
        InstEmitter Emitter = nullptr;
        int32_t XBits = 0; // don't-care bits of the pattern that filled the entry
        InstProps Props = InstProps::None;
        InstName Name = InstName::Invalid;
        InstForm Form = InstForm::Invalid; // Invalid while the entry is empty
    };

    static constexpr int EntryCount = 1 << 14;

    // The instruction word found at address, classified by bits 50-63. A word on an empty
    // entry gives an InstOp without emitter, with no properties and the name Invalid; Address
    // and Word are always the arguments. Never fails.
    static InstOp GetOp(uint64_t address, uint64_t word);

  private:
    InstTable();

    // The one table of the process, built before its first use.
    static const InstTable &Instance();

    // Enters pattern (bits 63-50) into every entry it covers that is empty or was filled by a
    // less specific pattern (more don't-care bits), so the order of the calls does not matter
    // where patterns of different specificity overlap.
    void Add(std::string_view pattern, InstName name, InstForm form, InstEmitter emitter,
             InstProps props);

    std::array<TableEntry, EntryCount> entries_{};
};

} // namespace Corvane::Graphics::Shader::Decoders
