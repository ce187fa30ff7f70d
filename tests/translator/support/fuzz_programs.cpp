/*
 * Builds translator test jobs from a number: a shader's code bytes plus the JSON members that
 * describe its resources and state. Even seeds give a program of random instruction words, odd
 * seeds an assembled seed program with a few words changed. Both paths draw from one generator
 * that is passed down by reference, so adding, removing or reordering a draw changes the jobs that
 * existing seeds produce. The members are kept as text beginning with a comma, which FuzzJobObject
 * appends to the key, stage and code path to complete the object.
 */
#include "tests/translator/support/fuzz_programs.h"

#include <array>
#include <random>
#include <string_view>

#include "tests/translator/support/maxwell_assembler.h"

namespace Corvane::Graphics::Shader::Testing
{

namespace
{

using Random = std::mt19937_64;

// The programs that mutations start from: each stage, the token stack, loops, calls, a jump
// table, textures, images, attributes, shared and local memory, doubles and subgroups.
struct SeedProgram {
    // Shown in the job's Origin, after the word "mutated".
    const char *Name;
    // A short name as StageName gives it. It has to agree with the .header line of Source; the
    // compute programs have no such line.
    const char *Stage;
    const char *Source;
};

// MutatedJob picks evenly among these, so a new entry needs no other change, but it shifts which
// program an existing odd seed starts from. Each source has to assemble as it stands, since the
// changes are made to the assembled words and not to the text.
constexpr SeedProgram SeedPrograms[] = {
    {"vertex attributes", "vs", R"(
        .header vertex
        ALD.Offset=0x80.Size=3 R0, RZ
        FFMA R0, R0, c[0][0x10], R1
        FMUL R1, R1, 2.0
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        AST.Offset=0x90.Size=1 R4, RZ, RZ
        AST.Offset=0x2C4 R0, RZ, RZ
        EXIT
    )"},
    {"fragment colour", "fs", R"(
        .header fragment
        .headerword 18, 0xF
        IPA.Offset=0x84 R0, RZ, RZ, RZ
        IPA.Offset=0x70 R1, RZ, RZ, RZ
        FADD R2, R0, R1
        FSETP.Bits(48,4)=3 P0, PT, R2, 0.5, PT
        @P0 KIL
        MOV32I R3, 0x3F800000
        EXIT
    )"},
    {"if and else", "cs", R"(
        S2R.Bits(20,8)=0x21 R0
        ISETP.Bits(49,3)=1 P0, PT, R0, 16, PT
        SSY end
        @P0 BRA else
        IADD R1, R0, 5
        STS R1, R0
        SYNC
else:   SHL R1, R0, 2
        LDS R2, R1
        SYNC
end:    BAR R0, PT
        EXIT
    )"},
    {"loop with break and continue", "cs", R"(
        MOV R0, RZ
        PCNT loop_end
        PBK done
loop:   IADD R0, R0, 1
        ISETP.Bits(49,3)=3 P0, PT, R0, 10, PT
        @P0 BRK
        ISETP.Bits(49,3)=1 P1, PT, R0, 4, PT
        @P1 CONT
        STL R0, R1
        CONT
loop_end:
        BRA loop
done:   LDL R2, R1
        EXIT
    )"},
    {"call", "vs", R"(
        .header vertex
        MOV R0, c[0][0x20]
        CAL func
        @P1 CAL func
        AST.Offset=0x70 R0, RZ, RZ
        EXIT
func:   FADD R0, R0, 1.0
        RET
    )"},
    {"jump table", "cs", R"(
        .cb1 0x40, case0 - base, case1 - base, case2 - base, case0 - base
        S2R.Bits(20,8)=0x21 R0
        IMNMX R1, R0, 3, PT
        SHL R2, R1, 2
        LDC.Slot=1.Offset=0x40.LsSize=4 R3, R2
        BRX R3, base
base:
case0:  IADD R4, R4, 1
case1:  IADD R4, R4, 2
case2:  EXIT
    )"},
    {"textures", "fs", R"(
        .header fragment
        .headerword 18, 0xF
        IPA.Offset=0x80 R4, RZ, RZ, RZ
        IPA.Offset=0x84 R5, RZ, RZ, RZ
        TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=90 R0, PT, R4, R8
        TLD.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=92 R8, PT, R4, R8
        TEXS R0, R2, R4, R5
        TLD4.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=94 R0, PT, R4, R8
        EXIT
    )"},
    {"images", "cs", R"(
        S2R.Bits(20,8)=0x21 R4
        SULD.Bits(33,3)=3.Bits(20,4)=15.Bits(36,13)=96 R0, PT, R4
        SUST.D.Bits(33,3)=3.Bits(20,3)=4.Bits(36,13)=100 R0, R4
        EXIT
    )"},
    {"geometry", "gs", R"(
        .header geometry
        .headerword 3, 0x07000000
        .headerword 4, 4
        ALD.Offset=0x70.Size=3.Vertex=8 R0, RZ
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        OUT.Bits(39,1)=1 R9, R9, RZ
        OUT.Bits(40,1)=1 R9, R9, RZ
        EXIT
    )"},
    {"tessellation control", "tcs", R"(
        .header tessellation_control
        .headerword 2, 0x03000000
        S2R.Bits(20,8)=0 R1
        ALD.Offset=0x80.Size=3.Vertex=1 R4, RZ
        AST.Offset=0x80.Size=3 R4, RZ, RZ
        AST.Offset=0x18.P R4, RZ, RZ
        EXIT
    )"},
    {"tessellation evaluation", "tes", R"(
        .header tessellation_evaluation
        ALD.Offset=0x2F0 R0, RZ
        ALD.Offset=0x2F4 R1, RZ
        AST.Offset=0x70.Size=1 R0, RZ, RZ
        EXIT
    )"},
    {"doubles", "cs", R"(
        MOV R0, c[0][0x0]
        MOV R1, c[0][0x4]
        DADD R2, R0, R0
        DMUL R4, R2, R0
        DMNMX R6, R2, R4, PT
        F2F.Bits(8,2)=2.Bits(10,2)=3 R8, R6
        STG R8, R10
        EXIT
    )"},
    {"subgroups and memory", "cs", R"(
        S2R.Bits(20,8)=0x21 R0
        VOTE R1, P0, PT
        SHFL R2, PT, R0, R1, R3
        ATOMS R3, R0, R1
        LDG R4, R10
        ATOM R5, R10, R1
        RED R5, R10
        MEMBAR
        EXIT
    )"},
};

// Header words of a random graphics program: the stage, the rest drawn as a peer could send.
std::array<uint32_t, 20> RandomHeader(Random &random, int stage)
{
    std::array<uint32_t, 20> header{};
    std::uniform_int_distribution<uint32_t> word;
    // The stage number replaces bits 10-13, whatever was drawn there: stage 5 puts 0x1400 into the
    // word.
    header[0] = (word(random) & ~0x3C00u & 0xFFFFC3FFu) | static_cast<uint32_t>(stage) << 10;
    for (int index = 1; index < 20; index++)
        header[index] = word(random);
    // Mostly small local memory sizes and output counts, now and then anything.
    if (random() % 4 != 0) {
        // In three of four headers bits 8-23 of words 1 to 3 and bits 8-11 of word 4 become zero;
        // the other bits stay as drawn.
        header[1] &= 0xFF0000FFu;
        header[2] &= 0xFF0000FFu;
        header[3] &= 0xFF0000FFu;
        header[4] &= 0xFFFFF0FFu;
    }
    return header;
}

const char *StageName(int stage)
{
    // The index is the number that RandomHeader stores in the header, so the order matters. Index
    // 0, compute, is the one stage whose code gets no header.
    static const char *const names[] = {"cs", "vs", "tcs", "tes", "gs", "fs"};
    return names[stage];
}

// The 24-bit branch offset field of bits 20-43 set so that the instruction at address jumps to
// target.
uint64_t WithTarget(uint64_t word, uint64_t address, uint64_t target)
{
    // The offset counts from the next instruction, 8 bytes on. From address 0x10 to 0x30 it is
    // 0x30 - 0x18 = 0x18; a jump from 8 to itself is -8, which the mask keeps as 0xFFFFF8 in two's
    // complement.
    const uint64_t offset = (target - (address + 8)) & 0xFFFFFF;
    return (word & ~(uint64_t{0xFFFFFF} << 20)) | offset << 20;
}

bool IsBranchLike(Decoders::InstName name)
{
    using Decoders::InstName;
    // RandomInstruction rewrites bits 20-43 for these forms alone. In other forms those bits stay
    // random, because they hold operands and modifiers there instead of a code offset.
    switch (name) {
    case InstName::Bra:
    case InstName::Brx:
    case InstName::Cal:
    case InstName::Ssy:
    case InstName::Pbk:
    case InstName::Pcnt:
        return true;
    default:
        return false;
    }
}

// An instruction address of a program of count instructions (control words left out).
uint64_t InstructionAddress(size_t index)
{
    // Code lies in groups of 32 bytes: one control word, then three instructions. Indices 0, 1, 2
    // and 3 are therefore at 8, 16, 24 and 40, counted from the start of the code without its
    // header.
    return (index / 3) * 32 + 8 + (index % 3) * 8;
}

// A random word of a random form: the form's opcode bits, everything else random, the guard
// mostly PT, the registers mostly small, branch targets on the program's instructions.
uint64_t RandomInstruction(Random &random, size_t index, size_t count)
{
    const std::vector<MaxwellEncoding> &encodings = MaxwellEncodings();
    const MaxwellEncoding &encoding = encodings[random() % encodings.size()];
    uint64_t word = random();
    // The form is recognised by the top 16 bits. Only the bits its mask covers are fixed, so
    // modifiers that share those 16 bits remain random.
    word = (word & ~(uint64_t{encoding.Mask} << 48)) | uint64_t{encoding.Opcode} << 48;
    if (random() % 4 != 0)
        word = (word & ~(uint64_t{0xF} << 16)) | uint64_t{7} << 16;
    // One in eight is 255, the zero register RZ; the others are R0 to R15, few enough that
    // instructions often read what earlier ones wrote.
    const auto smallRegister = [&] { return random() % 8 == 0 ? 255 : random() % 16; };
    if (random() % 4 != 0) {
        // Replaces the two lowest register fields, bits 0-7 and 8-15, together. A quarter of the
        // words keep random values there and so reach high register numbers.
        word = (word & ~uint64_t{0xFFFF}) | smallRegister() | smallRegister() << 8;
    }
    // The target index may equal count, one past the last random instruction, which is where
    // RandomJob usually puts its EXIT. This step touches bits 20-43 only, so the opcode, guard and
    // low registers chosen above survive it.
    if (IsBranchLike(encoding.Name))
        word =
            WithTarget(word, InstructionAddress(index), InstructionAddress(random() % (count + 1)));
    return word;
}

// The words of the code, a control word in front of every three instructions.
std::vector<uint64_t> WithControlWords(Random &random, const std::vector<uint64_t> &instructions)
{
    std::vector<uint64_t> words;
    for (size_t index = 0; index < instructions.size(); index++) {
        // Control words come before instructions 0, 3, 6 and so on, matching InstructionAddress.
        // Four instructions make six words, and a last group of fewer than three is not padded.
        // Half of the control words are zero, the others random.
        if (index % 3 == 0)
            words.push_back(random() % 2 == 0 ? 0 : random());
        words.push_back(instructions[index]);
    }
    return words;
}

std::vector<uint8_t> CodeBytes(const std::array<uint32_t, 20> *header,
                               const std::vector<uint64_t> &words)
{
    // Writes the words with their lowest byte first. A header adds 20 words of 4 bytes, 80 bytes
    // in front of the code; a null header adds nothing, which suits compute programs and words
    // that already contain their header.
    std::vector<uint8_t> bytes;
    if (header)
        for (uint32_t word : *header)
            for (int byte = 0; byte < 4; byte++)
                bytes.push_back(static_cast<uint8_t>(word >> 8 * byte));
    for (uint64_t word : words)
        for (int byte = 0; byte < 8; byte++)
            bytes.push_back(static_cast<uint8_t>(word >> 8 * byte));
    return bytes;
}

// Bytes as pairs of upper-case hexadecimal digits, the form of a job's "c1".
std::string HexText(const std::vector<uint8_t> &bytes)
{
    std::string text;
    for (uint8_t byte : bytes) {
        text += "0123456789ABCDEF"[byte >> 4];
        text += "0123456789ABCDEF"[byte & 15];
    }
    return text;
}

std::vector<uint8_t> RandomBytes(Random &random, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

// c1Text: the program's own constant buffer 1 (its jump tables) as hexadecimal digits, sent
// most of the time in place of random bytes; empty when it has none.
std::string RandomMembers(Random &random, const std::string &c1Text = "")
{
    static const char *const kinds[] = {"1d",        "2d",        "3d",       "cube",
                                        "buffer",    "2dms",      "1darray",  "2darray",
                                        "2dmsarray", "cubearray", "2d_depth", "cube_depth"};
    static const char *const formats[] = {"R8G8B8A8Unorm", "R32Uint",     "R32Sint",
                                          "R32Float",      "R16G16Float", "R32G32B32A32Float"};
    static const char *const types[] = {"float", "sint", "uint"};
    // Takes the array by reference so that std::size sees its length; a pointer to the list would
    // not compile here.
    const auto pick = [&](const auto &list) { return list[random() % std::size(list)]; };
    std::string members;
    std::string tex, img, texint;
    // Each slot from 0 to 7 is drawn separately for the three maps, so a slot may appear in
    // several of them or in none. The comma is written before an entry, and only when the map
    // already has one, which keeps the JSON valid.
    for (int slot = 0; slot < 8; slot++) {
        if (random() % 2 == 0)
            tex += std::string(tex.empty() ? "" : ", ") + "\"" + std::to_string(slot) + "\": \"" +
                   pick(kinds) + "\"";
        if (random() % 3 == 0)
            img += std::string(img.empty() ? "" : ", ") + "\"" + std::to_string(slot) +
                   "\": {\"type\": \"" + pick(kinds) + "\", \"fmt\": \"" + pick(formats) + "\"}";
        if (random() % 4 == 0)
            texint += std::string(texint.empty() ? "" : ", ") + "\"" + std::to_string(slot) +
                      "\": \"" + pick(types) + "\"";
    }
    // These three members are written even when their maps are empty; the ones below are left out
    // altogether when not drawn.
    members += ", \"tex\": {" + tex + "}, \"img\": {" + img + "}, \"texint\": {" + texint + "}";
    // With a table of its own a program gets it in 3 of 4 jobs, random bytes in 1 of 8 and no "c1"
    // in 1 of 8. Without one, half of the jobs get 256 random bytes.
    if (!c1Text.empty() && random() % 4 != 0)
        members += ", \"c1\": \"" + c1Text + "\"";
    else if (random() % 2 == 0)
        members += ", \"c1\": \"" + HexText(RandomBytes(random, 256)) + "\"";
    if (random() % 3 == 0)
        members += ", \"local\": [" + std::to_string(1 + random() % 64) + ", " +
                   std::to_string(1 + random() % 4) + ", 1]";
    if (random() % 3 == 0)
        members += ", \"shared\": " + std::to_string(random() % 8192);
    if (random() % 3 == 0)
        members += ", \"attr\": {\"0\": \"" + std::string(pick(types)) + "\", \"1\": \"" +
                   pick(types) + "\"}, \"fout\": {\"0\": \"" + pick(types) + "\"}";
    if (random() % 6 == 0)
        members += ", \"softfloat64\": true";
    if (random() % 6 == 0)
        members += ", \"xfb\": {\"words\": [0, 1, 2, 3, 32, 33], \"stride\": 24}";
    if (random() % 6 == 0)
        members +=
            ", \"alpha_test\": {\"op\": " + std::to_string(1 + random() % 7) + ", \"ref\": 0.5}";
    // The member is either false or absent, never true.
    members += random() % 2 == 0 ? ", \"debug\": false" : "";
    return members;
}

FuzzJob RandomJob(Random &random)
{
    FuzzJob job;
    const int stage = static_cast<int>(random() % 6);
    job.Stage = StageName(stage);
    job.Origin = "random";
    // Usually 1 to 48 instructions, and in one job of eight 1 to 512.
    const size_t count = 1 + random() % (random() % 8 == 0 ? 512 : 48);
    std::vector<uint64_t> instructions;
    for (size_t index = 0; index < count; index++)
        instructions.push_back(RandomInstruction(random, index, count));
    // Without this EXIT, which a quarter of the jobs lack, control can run past the last word.
    if (random() % 4 != 0)
        instructions.push_back(MaxwellAssembler::Encode("EXIT"));
    // The header is drawn for compute too, although the next line then leaves it out.
    const std::array<uint32_t, 20> header = RandomHeader(random, stage);
    job.Code = CodeBytes(stage == 0 ? nullptr : &header, WithControlWords(random, instructions));
    job.Members = RandomMembers(random);
    return job;
}

// Changes a few words of code: bit flips, words of random forms, copies of other words, the
// header's stage.
void Mutate(Random &random, std::vector<uint64_t> &words, size_t firstCodeWord)
{
    // The words must reach beyond firstCodeWord, since a count of 0 would make the remainders
    // below divide by zero. Words before it, the header, are not touched here.
    const size_t count = words.size() - firstCodeWord;
    for (int changes = 1 + static_cast<int>(random() % 6); changes > 0; changes--) {
        // Control words can be picked as well as instructions, and the same word more than once.
        const size_t at = firstCodeWord + random() % count;
        switch (random() % 4) {
        case 0:
            words[at] ^= uint64_t{1} << (random() % 64);
            break;
        case 1:
            // Four words hold three instructions, so the position is scaled to an instruction
            // index: code word 5 gives 5 * 3 / 4 = 3, the first instruction of the second group.
            words[at] = RandomInstruction(random, (at - firstCodeWord) * 3 / 4, count);
            break;
        case 2:
            // A copied branch keeps its relative offset, so in its new place it jumps to a
            // different address.
            words[at] = words[firstCodeWord + random() % count];
            break;
        default:
            // Flips one of the top 16 bits, where the opcode is, to turn the word into a
            // neighbouring form or an undefined one more often than case 0 does.
            words[at] ^= uint64_t{1} << (48 + random() % 16);
            break;
        }
    }
}

FuzzJob MutatedJob(Random &random)
{
    const SeedProgram &seed = SeedPrograms[random() % std::size(SeedPrograms)];
    const AssembledShader assembled = MaxwellAssembler::Assemble(seed.Source);
    std::vector<uint8_t> bytes = assembled.Bytes();
    // The words start at zero because the loop below only sets bits, joining 8 bytes each, lowest
    // first, as CodeBytes later splits them.
    std::vector<uint64_t> words(bytes.size() / 8);
    for (size_t i = 0; i < words.size(); i++)
        for (int byte = 0; byte < 8; byte++)
            words[i] |= uint64_t{bytes[8 * i + byte]} << 8 * byte;
    // The header size is in bytes and the words hold 8 of them, so two 32-bit header words share
    // one element. Header word 0 is the low half of words[0], which is why its stage bits are
    // again bits 10-13 below.
    const size_t firstCodeWord = assembled.HasHeader ? AssembledShader::HeaderSize / 8 : 0;
    Mutate(random, words, firstCodeWord);
    // Now and then a graphics program of another stage.
    if (assembled.HasHeader && random() % 8 == 0)
        words[0] = (words[0] & ~uint64_t{0x3C00}) | (1 + random() % 5) << 10;

    FuzzJob job;
    // This stays the seed program's stage even when the header bits were just given another one.
    job.Stage = seed.Stage;
    job.Origin = std::string("mutated ") + seed.Name;
    // The words still begin with the header if there is one, so none is passed.
    job.Code = CodeBytes(nullptr, words);
    job.Members = RandomMembers(random, HexText(assembled.ConstantBuffer1));
    return job;
}

} // namespace

FuzzJob MakeFuzzJob(uint64_t seed)
{
    // Multiplying by an odd constant maps different seeds to different starting values modulo 2 to
    // the 64, and spreads neighbouring seeds far apart.
    Random random(seed * 0x9E3779B97F4A7C15ull + 1);
    return seed % 2 == 0 ? RandomJob(random) : MutatedJob(random);
}

std::string FuzzJobObject(const FuzzJob &job, const std::string &key, const std::string &codePath)
{
    // The key and the path are inserted unescaped, so they must not contain quotes or backslashes.
    // Members brings its own leading comma.
    return "{\"key\": \"" + key + "\", \"stage\": \"" + job.Stage + "\", \"code\": \"" + codePath +
           "\"" + job.Members + "}";
}

} // namespace Corvane::Graphics::Shader::Testing
