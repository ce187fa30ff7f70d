/*
 * Compares the decoder's instruction table with a second description of the same encodings, the
 * one the test assembler uses. ExpectedEntries works out which encoding owns each table index, and
 * the tests hold that against what InstTable::GetOp returns for a word built from the index.
 * Further tests pin the totals of both descriptions, the winners where patterns overlap, the
 * properties of single instructions and the texts of the enums. Two widths meet here: an assembler
 * encoding holds the top 16 bits of a word, a table index only the top 14.
 */
#include "Corvane.Graphics.Shader/Decoders/InstPatterns.h"
#include "Corvane.Graphics.Shader/Decoders/InstTable.h"
#include "tests/translator/support/maxwell_assembler.h"

#include <gtest/gtest.h>

#include <bitset>
#include <set>

namespace
{

using namespace Corvane::Graphics::Shader::Decoders;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;
using Corvane::Graphics::Shader::Testing::MaxwellEncoding;
using Corvane::Graphics::Shader::Testing::MaxwellEncodings;

constexpr int TableBits = 14;

// The table index (bits 63-50) of the assembler's encodings, and which of them are fixed.
uint32_t IndexOf(uint16_t top16)
{
    // Opcode and Mask hold bits 63-48, and dropping the lowest two leaves bits 63-50. A mask of
    // 0xFFF8 becomes 0x3FFE.
    return top16 >> 2;
}

bool Covers(const MaxwellEncoding &encoding, uint32_t index)
{
    // Only bits set in the mask are compared, so a don't-care bit matches both 0 and 1. The opcode
    // is masked too, because a bit set outside the mask could never match.
    return (index & IndexOf(encoding.Mask)) == IndexOf(encoding.Opcode & encoding.Mask);
}

int DontCareBits(const MaxwellEncoding &encoding)
{
    // More don't-care bits mean a less specific pattern. A mask of 0xFFF8 has 13 bits set in the
    // index, which leaves 14 - 13 = 1, so the pattern covers two entries.
    return TableBits - std::popcount(IndexOf(encoding.Mask));
}

// The owner of every table entry as the assembler's encodings have it: the most specific of
// the encodings that cover it, the first of them on a tie.
std::vector<const MaxwellEncoding *> ExpectedEntries()
{
    // An index that no encoding covers stays null, which the tests read as an empty entry. The
    // pointers refer into the assembler's list, which therefore has to outlive the result.
    std::vector<const MaxwellEncoding *> entries(InstTable::EntryCount);
    for (const MaxwellEncoding &encoding : MaxwellEncodings()) {
        for (uint32_t index = 0; index < InstTable::EntryCount; index++) {
            // The strict comparison keeps the earlier encoding when both have equally many
            // don't-care bits, so the order of the list decides a tie.
            if (Covers(encoding, index) &&
                (entries[index] == nullptr ||
                 DontCareBits(*entries[index]) > DontCareBits(encoding))) {
                entries[index] = &encoding;
            }
        }
    }
    return entries;
}

InstOp OpOfIndex(uint32_t index)
{
    // The index is widened to 64 bits before the shift, as a 32-bit value cannot be shifted by 50.
    return InstTable::GetOp(0, uint64_t{index} << 50);
}

TEST(InstTable, EveryEntryMatchesTheAssemblersEncodings)
{
    const auto expected = ExpectedEntries();
    // Walks the whole table rather than the known encodings, so an entry filled or left empty
    // against the assembler's description fails too.
    for (uint32_t index = 0; index < InstTable::EntryCount; index++) {
        const InstOp op = OpOfIndex(index);
        const InstName name = expected[index] ? expected[index]->Name : InstName::Invalid;
        const InstForm form = expected[index] ? expected[index]->Form : InstForm::Invalid;
        EXPECT_EQ(op.Name, name) << std::bitset<TableBits>(index);
        EXPECT_EQ(op.Form, form) << std::bitset<TableBits>(index);
    }
}

TEST(InstTable, EveryEncodingDecodesToItsNameAndForm)
{
    for (const MaxwellEncoding &encoding : MaxwellEncodings()) {
        // Opcode already holds 16 bits, so the shift is 48 here and not 50. The check also
        // requires that no more specific pattern takes the entry this Opcode falls on.
        const InstOp op = InstTable::GetOp(0, uint64_t{encoding.Opcode} << 48);
        EXPECT_EQ(op.Name, encoding.Name) << encoding.Mnemonic << " " << encoding.Operands;
        EXPECT_EQ(op.Form, encoding.Form) << encoding.Mnemonic << " " << encoding.Operands;
    }
}

// The counts of the table as both sides describe it: 294 patterns, 4122 empty entries, eight
// overlapping pairs and 177 names in use.
struct TableCounts {
    int Patterns = 0;
    int EmptyEntries = 0;
    int OverlappingPairs = 0;
    // Distinct names that own at least one entry, without Invalid. Patterns can share a name, so
    // there are fewer names than patterns.
    int NamesInUse = 0;
};

TEST(InstTable, CountsOfTheAssemblersEncodings)
{
    const auto &encodings = MaxwellEncodings();
    TableCounts counts;
    counts.Patterns = static_cast<int>(encodings.size());
    std::set<InstName> names;
    for (const MaxwellEncoding *owner : ExpectedEntries()) {
        if (owner == nullptr) {
            counts.EmptyEntries++;
        } else {
            names.insert(owner->Name);
        }
    }
    counts.NamesInUse = static_cast<int>(names.size());
    for (size_t a = 0; a < encodings.size(); a++) {
        // Starting at a + 1 counts a pair once and keeps an encoding from being paired with
        // itself.
        for (size_t b = a + 1; b < encodings.size(); b++) {
            // Two patterns share an entry when they agree on the bits both fix.
            const uint16_t both = encodings[a].Mask & encodings[b].Mask;
            counts.OverlappingPairs += (encodings[a].Opcode & both) == (encodings[b].Opcode & both);
        }
    }
    EXPECT_EQ(counts.Patterns, 294);
    EXPECT_EQ(counts.EmptyEntries, 4122);
    EXPECT_EQ(counts.OverlappingPairs, 8);
    EXPECT_EQ(counts.NamesInUse, 177);
}

// The fixed bits of a pattern as a mask and a value over the table index.
std::pair<uint32_t, uint32_t> FixedBits(std::string_view bits)
{
    uint32_t mask = 0;
    uint32_t value = 0;
    // The text is read from the highest bit down, and an x leaves 0 in both results. For example
    // 10x gives the mask 110 and the value 100.
    for (char c : bits) {
        mask = mask << 1 | (c != 'x');
        value = value << 1 | (c == '1');
    }
    return {mask, value};
}

TEST(InstTable, CountsOfTheTranslatorsTable)
{
    TableCounts counts;
    counts.Patterns = static_cast<int>(InstPatterns.size());
    std::set<InstName> names;
    for (uint32_t index = 0; index < InstTable::EntryCount; index++) {
        const InstOp op = OpOfIndex(index);
        if (op.Name == InstName::Invalid) {
            counts.EmptyEntries++;
        } else {
            names.insert(op.Name);
        }
    }
    counts.NamesInUse = static_cast<int>(names.size());
    for (size_t a = 0; a < InstPatterns.size(); a++) {
        for (size_t b = a + 1; b < InstPatterns.size(); b++) {
            const auto [maskA, valueA] = FixedBits(InstPatterns[a].Bits);
            const auto [maskB, valueB] = FixedBits(InstPatterns[b].Bits);
            // A value has no bits outside its own mask, so masking it with the other mask leaves
            // the bits that both patterns fix. For 1x0 and 11x the masks are 101 and 110 and the
            // values 100 and 110; both sides give 100, so the two overlap, at index 110.
            counts.OverlappingPairs += (valueA & maskB) == (valueB & maskA);
        }
    }
    EXPECT_EQ(counts.Patterns, 294);
    EXPECT_EQ(counts.EmptyEntries, 4122);
    EXPECT_EQ(counts.OverlappingPairs, 8);
    EXPECT_EQ(counts.NamesInUse, 177);
}

struct OverlapCase {
    const char *Index; // bits 63-50
    InstName Name;
    InstForm Form;
    InstProps Props;
};

using enum InstProps;

// Where two patterns cover one entry, the one with fewer don't-care bits owns it: the
// SUATOM.CAS pattern loses to every other pattern it meets, TXD to TXD.B.
const OverlapCase OverlapCases[] = {
    {"11101011111100", InstName::Cctlt, InstForm::Cctlt, None},
    {"11101011111010", InstName::Cctlt, InstForm::Cctlt, Rc},
    {"11101011111001", InstName::Out, InstForm::OutC, Rd | Ra},
    {"11101011111110", InstName::Red, InstForm::Red, Ra | Rb2},
    {"11101010100000", InstName::Suatom, InstForm::Suatom, Rd | Ra | Rb},
    {"11101011101111", InstName::SuatomB2, InstForm::SuatomB2, Rd | Ra | Rb | Rc},
    {"11101010110101", InstName::SuatomCasB, InstForm::SuatomCasB, Rd | Ra | Rb | Rc | SPd},
    {"11101010110000", InstName::SuatomCas, InstForm::SuatomCas, Rd | Ra | Rb | SPd},
    {"11101011110111", InstName::SuatomCas, InstForm::SuatomCas, Rd | Ra | Rb | SPd},
    {"11011110010000", InstName::TxdB, InstForm::TxdB, Rd | Ra | Rb | TPd | TexB},
    {"11011110011111", InstName::TxdB, InstForm::TxdB, Rd | Ra | Rb | TPd | TexB},
    {"11011110000000", InstName::Txd, InstForm::Txd, Rd | Ra | Rb | TPd | Tex},
    {"11011110001111", InstName::Txd, InstForm::Txd, Rd | Ra | Rb | TPd | Tex},
};

TEST(InstTable, OverlapsGoToTheMoreSpecificPattern)
{
    for (const OverlapCase &test : OverlapCases) {
        // std::bitset takes the leftmost character as the highest bit, so the text reads like the
        // pattern from bit 63 down.
        const InstOp op = OpOfIndex(std::bitset<TableBits>(test.Index).to_ulong());
        EXPECT_EQ(op.Name, test.Name) << test.Index;
        EXPECT_EQ(op.Form, test.Form) << test.Index;
        EXPECT_EQ(op.Props, test.Props) << test.Index;
    }
}

struct PropsCase {
    const char *Instruction;
    InstProps Props;
};

// The flags are compared for equality, so one too many fails like a missing one. FFMA with 1.0 has
// Ib, but FADD32I with 2.0 does not. AST has no Rd because its first register is stored, not
// written, and SYNC, EXIT and KIL carry Bra without naming a target.
const PropsCase PropsCases[] = {
    {"FFMA R0, R1, R2, R3", Rd | Ra | Rb | Rc},
    {"FFMA R0, R1, 1.0, R3", Rd | Ra | Ib | Rc},
    {"FADD32I R0, R1, 2.0", Rd | Ra},
    {"ISETP P0, P1, R1, R2, PT", Ra | Rb | Pd | Pdn | Ps},
    {"LEA R0, P1, R1, R2", Rd | Ra | Rb | LPd},
    {"SULD.D.B R0, P2, R1, R3", Rd | Ra | Rc | SPd | TexB},
    {"TEX R0, P1, R1, R2", Rd | Ra | Rb | TPd | Tex},
    {"TEXS R0, R2, R1, R3", Rd | Rd2 | Ra | Rb | Tex},
    {"VOTE R0, P1, PT", Rd | VPd | Ps},
    {"AST R4, R1, R2", Ra | Rb2 | Rc},
    {"BRA 0x100", Bra},
    {"BRX R1, 0x100", Ra | Bra},
    {"CAL 0x100", Bra | NoPred},
    {"SSY 0x100", NoPred},
    {"SYNC", Bra},
    {"EXIT", Bra},
    {"KIL", Bra},
    {"PEXIT", None},
    {"GETCRSPTR R0", Rd | NoPred},
    {"NOP", None},
    {"MOV32I R0, 5", Rd},
    {"SHFL R0, P1, R1, R2, R3", Rd | Ra | Rb | Rc | LPd},
    {"B2R R0, P1, R1", Rd | Ra | VPd},
    {"TMML.B R0, R1, R2", Rd | Ra | Rb | TexB},
};

TEST(InstTable, PropertiesOfInstructions)
{
    for (const PropsCase &test : PropsCases) {
        EXPECT_EQ(InstTable::GetOp(0, MaxwellAssembler::Encode(test.Instruction)).Props, test.Props)
            << test.Instruction;
    }
}

TEST(InstTable, AWordOnAnEmptyEntryIsInvalid)
{
    // The first two words fall on index 0, as the second has only bits 47-0 set. The third has
    // bits 55-52 set, which gives index 0x3C.
    for (uint64_t word :
         {uint64_t{0}, uint64_t{0x0000FFFFFFFFFFFF}, uint64_t{0x00F0000000000000}}) {
        const InstOp op = InstTable::GetOp(0x48, word);
        EXPECT_EQ(op.Name, InstName::Invalid);
        EXPECT_EQ(op.Form, InstForm::Invalid);
        EXPECT_EQ(op.Props, None);
        EXPECT_EQ(op.Emitter, nullptr);
        EXPECT_EQ(op.Address, 0x48u);
        EXPECT_EQ(op.Word, word);
    }
}

TEST(InstTable, AddressAndWordAreTheArguments)
{
    // The negated guard predicate changes the word but must not change the name it decodes to.
    const uint64_t word = MaxwellAssembler::Encode("@!P2 FFMA R0, R1, R2, R3");
    const InstOp op = InstTable::GetOp(0xFFFFFFFFFFFFFFF8, word);
    EXPECT_EQ(op.Address, 0xFFFFFFFFFFFFFFF8);
    EXPECT_EQ(op.Word, word);
    EXPECT_EQ(op.Name, InstName::Ffma);
}

// Only the top 14 bits classify a word.
TEST(InstTable, LowBitsDoNotChangeTheClass)
{
    const uint64_t word = MaxwellAssembler::Encode("BFE R0, R1, R2");
    // None, all and every second one of the low 50 bits. They are ORed onto an assembled word, so
    // operand fields change while Form and Props must stay.
    for (uint64_t low : {uint64_t{0}, uint64_t{0x3FFFFFFFFFFFF}, uint64_t{0x2AAAAAAAAAAAA}}) {
        const InstOp op = InstTable::GetOp(0, word | low);
        EXPECT_EQ(op.Form, InstForm::BfeR);
        EXPECT_EQ(op.Props, Rd | Ra | Rb);
    }
}

const InstForm FormsTranslatedToNothing[] = {
    InstForm::AtomCas,   InstForm::AtomsCas,  InstForm::B2r,         InstForm::R2b,
    InstForm::Cs2r,      InstForm::Bpt,       InstForm::Ide,         InstForm::Ram,
    InstForm::Sam,       InstForm::Rtt,       InstForm::Cctl,        InstForm::Cctll,
    InstForm::Cctlt,     InstForm::FchkR,     InstForm::FchkI,       InstForm::FchkC,
    InstForm::Getcrsptr, InstForm::Setcrsptr, InstForm::Getlmembase, InstForm::Setlmembase,
    InstForm::IdpR,      InstForm::IdpC,      InstForm::ImadspR,     InstForm::ImadspI,
    InstForm::ImadspC,   InstForm::ImadspRc,  InstForm::Jcal,        InstForm::Jmp,
    InstForm::Jmx,       InstForm::Lepc,      InstForm::Longjmp,     InstForm::Plongjmp,
    InstForm::Pexit,     InstForm::Pret,      InstForm::Ld,          InstForm::St,
    InstForm::Stp,       InstForm::Pixld,     InstForm::PrmtR,       InstForm::PrmtI,
    InstForm::PrmtC,     InstForm::PrmtRc,    InstForm::Txa,         InstForm::Vabsdiff,
    InstForm::Vabsdiff4, InstForm::Vadd,      InstForm::Vset,        InstForm::Vshl,
    InstForm::Vshr,      InstForm::Votevtg,
};

// Recognised forms keep an emitter even where it translates them to nothing, so the driver
// does not report them as unknown.
TEST(InstTable, FormsTranslatedToNothingHaveAnEmitter)
{
    EXPECT_EQ(std::size(FormsTranslatedToNothing), 50u);
    for (InstForm form : FormsTranslatedToNothing) {
        for (const MaxwellEncoding &encoding : MaxwellEncodings()) {
            // The loop goes on after a match, so a form with more than one encoding has each of
            // them checked.
            if (encoding.Form == form) {
                EXPECT_NE(InstTable::GetOp(0, uint64_t{encoding.Opcode} << 48).Emitter, nullptr)
                    << ToString(form);
            }
        }
    }
}

TEST(InstName, TextsAreTheMemberNames)
{
    EXPECT_EQ(ToString(InstName::Invalid), "Invalid");
    EXPECT_EQ(ToString(InstName::Cs2r), "Cs2r");
    EXPECT_EQ(static_cast<int>(InstName::Cs2r), 23);
    EXPECT_EQ(ToString(InstName::Shf_4), "Shf_4");
    EXPECT_EQ(static_cast<int>(InstName::SuatomB), 134);
    EXPECT_EQ(ToString(InstName::Xmad), "Xmad");
    EXPECT_EQ(static_cast<int>(InstName::Xmad), 180);
    // 181 is one past Xmad and names no member, so the text is empty. Count has an empty text as
    // well, although it is a member.
    EXPECT_EQ(ToString(static_cast<InstName>(181)), "");
    EXPECT_EQ(ToString(InstForm::Hfma232i), "Hfma232i");
    EXPECT_EQ(ToString(InstForm::Count), "");
}

} // namespace
