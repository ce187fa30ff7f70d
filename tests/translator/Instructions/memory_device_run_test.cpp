// The memory instructions on the Vulkan device, from assembled guest programs: shared and
// local memory of every access size, global and shared atomics and reductions, alone and
// contended by every invocation of a workgroup, each checked against a model of the memory it
// works on, through both generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"

namespace
{

using namespace Corvane::Graphics::Shader::Testing;

const DeviceTranslation Generators[] = {ThroughSpirv, ThroughGlsl};

// The rows' storage buffer is described in constant buffer 20, which the host has no buffer
// for: the program reads the descriptor only while it is translated, and binds the buffer.
TEST(MemoryDeviceRunThreads, AStorageBufferDescribedBeyondTheBoundConstantBuffersIsReached)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        DeviceRows rows;
        for (uint32_t i = 0; i < 8; i++)
            rows.Add({i * 0x01010101u, 100 + i});
        DeviceRun run{DeviceSpread::GroupPerRow, translation};
        run.DescriptorSlot = 20;
        ASSERT_TRUE(RunRowsOnDevice("IADD R3, R0, R1", 2, {3}, rows, run));
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_EQ(rows.Row(i)[2], i * 0x01010101u + 100 + i) << "row " << i;
    }
}

// --- Access sizes -------------------------------------------------------------------------

// The access size codes of LDS, STS, LDL and STL (Bits(48,3)).
enum AccessSize : int { U8 = 0, S8 = 1, U16 = 2, S16 = 3, B32 = 4, B64 = 5, B128 = 6 };

int Bytes(AccessSize size)
{
    static constexpr int bytes[] = {1, 1, 2, 2, 4, 8, 16};
    return bytes[size];
}

// The words a load of size gives from the little-endian bytes at address.
std::vector<uint32_t> LoadWords(const std::vector<uint8_t> &memory, uint32_t address,
                                AccessSize size)
{
    std::vector<uint32_t> words(std::max(1, Bytes(size) / 4));
    std::memcpy(words.data(), &memory.at(address), Bytes(size));
    switch (size) {
    case S8:
        words[0] = uint32_t(int32_t(int8_t(words[0])));
        break;
    case S16:
        words[0] = uint32_t(int32_t(int16_t(words[0])));
        break;
    default:
        break;
    }
    return words;
}

// Writes the low bytes of size of the words into memory at address.
void StoreWords(std::vector<uint8_t> &memory, uint32_t address, AccessSize size,
                const uint32_t *words)
{
    std::memcpy(&memory.at(address), words, Bytes(size));
}

std::string SizeField(AccessSize size)
{
    return ".Bits(48,3)=" + std::to_string(int(size));
}

// An offset field of 24 bits (LDS, STS, LDL, STL), negative ones in two's complement.
std::string OffsetField(int offset)
{
    return ".Bits(20,24)=" + std::to_string(uint32_t(offset) & 0xFFFFFF);
}

// One store and one load per invocation of a workgroup of Invocations: row i stores the words
// R4 up (of the store's size) at byte R0 + StoreOffset of shared memory, and after a barrier
// loads R8 up from byte R1 + LoadOffset; the addresses of all rows together cover what the
// loads read.
struct SharedCase {
    const char *Name;
    AccessSize Store;
    AccessSize Load;
    int StoreOffset;
    int LoadOffset;
    // The store address, load address and store value of row i.
    std::function<uint32_t(uint32_t i)> StoreAddress;
    std::function<uint32_t(uint32_t i)> LoadAddress;
    std::function<std::array<uint32_t, 4>(uint32_t i)> Values;
};

constexpr uint32_t Invocations = 64;

std::array<uint32_t, 4> Pattern(uint32_t i)
{
    return {0x80706050u ^ (i * 0x01030507u), 0x0F1E2D3Cu + i, 0xFFFF0000u | i, i * 0x11111111u};
}

std::vector<SharedCase> SharedCases()
{
    auto bytes = [](uint32_t i) { return i; };
    auto halves = [](uint32_t i) { return 2 * i; };
    auto words = [](uint32_t i) { return 4 * i; };
    return {
        // Four invocations write the four bytes of each word at once.
        {"bytes, read back zero-extended", U8, U8, 0, 0, bytes,
         [](uint32_t i) { return Invocations - 1 - i; }, Pattern},
        {"bytes, read back sign-extended", S8, S8, 0, 0, bytes,
         [](uint32_t i) { return (i * 5 + 3) % Invocations; }, Pattern},
        {"halves, read back zero-extended", U16, U16, 0, 0, halves,
         [](uint32_t i) { return 2 * ((i + 5) % Invocations); }, Pattern},
        {"halves, read back sign-extended", S16, S16, 0, 0, halves,
         [](uint32_t i) { return 2 * (Invocations - 1 - i); }, Pattern},
        {"words with offsets", B32, B32, 0x200, -4, words,
         [](uint32_t i) { return 0x204 + 4 * ((i * 7) % Invocations); }, Pattern},
        {"pairs of words", B64, B64, 0, 0, [](uint32_t i) { return 8 * i; },
         [](uint32_t i) { return 8 * (Invocations - 1 - i); }, Pattern},
        {"quads of words", B128, B128, 0x10, 0, [](uint32_t i) { return 16 * i; },
         [](uint32_t i) { return 16 * ((i + 1) % Invocations) + 0x10; }, Pattern},
        {"words read as signed bytes", B32, S8, 0, 0, words, bytes, Pattern},
        {"words read as unsigned halves", B32, U16, 0, 2, words,
         [](uint32_t i) { return 2 * (i / 2) * 2; }, Pattern},
        {"halves read as words", U16, B32, 0, 0, halves,
         [](uint32_t i) { return 4 * ((i * 3) % (Invocations / 2)); }, Pattern},
    };
}

void ExpectSharedMemoryModel(const SharedCase &test, const DeviceTranslation &translation)
{
    SCOPED_TRACE(std::string(test.Name) + " through " + LanguageName(translation));
    const std::string body = "STS" + SizeField(test.Store) + OffsetField(test.StoreOffset) +
                             " R4, R0\nBAR RZ, PT\nLDS" + SizeField(test.Load) +
                             OffsetField(test.LoadOffset) + " R8, R1\n";
    const int loaded = std::max(1, Bytes(test.Load) / 4);
    std::vector<int> outputs;
    for (int i = 0; i < loaded; i++)
        outputs.push_back(8 + i);
    DeviceRows rows;
    std::vector<uint8_t> memory(4096);
    for (uint32_t i = 0; i < Invocations; i++) {
        const std::array<uint32_t, 4> values = test.Values(i);
        rows.Add({test.StoreAddress(i), test.LoadAddress(i), 0, 0, values[0], values[1], values[2],
                  values[3]});
        StoreWords(memory, test.StoreAddress(i) + test.StoreOffset, test.Store, values.data());
    }
    ASSERT_TRUE(RunRowsOnDevice(body, 8, outputs, rows,
                                DeviceRun{DeviceSpread::InvocationPerRow, translation}));
    for (uint32_t i = 0; i < Invocations; i++) {
        const std::vector<uint32_t> expected =
            LoadWords(memory, test.LoadAddress(i) + test.LoadOffset, test.Load);
        for (int word = 0; word < loaded; word++)
            EXPECT_EQ(rows.Row(i)[8 + word], expected[word]) << "row " << i << " word " << word;
    }
}

TEST(MemoryDeviceRunThreads, SharedMemoryKeepsWhatEveryInvocationStoredAtEachSize)
{
    for (const DeviceTranslation &translation : Generators)
        for (const SharedCase &test : SampledUnderSanitizers(SharedCases()))
            ExpectSharedMemoryModel(test, translation);
}

// Each row's invocation writes its local memory with stores of every size, over one another,
// and reads it back with loads of every size: the model is the bytes of the stores.
TEST(MemoryDeviceRunThreads, LocalMemoryMergesStoresOfEverySize)
{
    struct Access {
        bool Store;
        AccessSize Size;
        int Offset;   // from R0, the row's base address
        int Register; // the first value or destination register
    };
    // R0 the base, R1 a byte offset for the small stores, R4-R7 values; loads into R8 up.
    const Access accesses[] = {
        {true, B128, 0, 4},   {true, B64, 0x10, 4},  {true, B32, 0x18, 7},   {true, U8, 0x5, 6},
        {true, S16, 0xA, 5},  {true, U8, 0x13, 7},   {true, S8, 0x1C, 4},    {false, B128, 0, 8},
        {false, S8, 0x5, 12}, {false, U16, 0xA, 13}, {false, B64, 0x10, 14},
    };
    std::string body;
    for (const Access &access : accesses)
        body += std::string(access.Store ? "STL" : "LDL") + SizeField(access.Size) +
                OffsetField(access.Offset) + " R" + std::to_string(access.Register) + ", R0\n";
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        DeviceRows rows;
        for (uint32_t i = 0; i < 16; i++) {
            const std::array<uint32_t, 4> values = Pattern(i);
            rows.Add({0x20 * (i % 4) + 0x40, 0, 0, 0, values[0], values[1], values[2], values[3]});
        }
        ASSERT_TRUE(RunRowsOnDevice(body, 8, {8, 9, 10, 11, 12, 13, 14, 15}, rows,
                                    DeviceRun{DeviceSpread::GroupPerRow, translation}));
        for (uint32_t i = 0; i < 16; i++) {
            const uint32_t *row = rows.Row(i);
            std::vector<uint8_t> memory(4096);
            std::array<uint32_t, 16> registers{};
            std::copy(row, row + 8, registers.begin());
            for (const Access &access : accesses) {
                const uint32_t address = registers[0] + access.Offset;
                if (access.Store) {
                    StoreWords(memory, address, access.Size, &registers[access.Register]);
                    continue;
                }
                const std::vector<uint32_t> words = LoadWords(memory, address, access.Size);
                // A load into R15 of a pair keeps only its first word: R16 is not stored.
                for (size_t word = 0; word < words.size() && access.Register + word < 16; word++)
                    registers[access.Register + word] = words[word];
            }
            for (int reg = 8; reg < 16; reg++)
                EXPECT_EQ(row[reg], registers[reg]) << "row " << i << " R" << reg;
        }
    }
}

// --- Atomics ------------------------------------------------------------------------------

// The operation codes of ATOM and ATOMS (Bits(52,4)) and RED (Bits(23,3)).
struct AtomicOperation {
    const char *Name;
    int Code;
    // The memory word after the operation with value; nothing for codes without an atomic.
    std::function<std::optional<uint32_t>(uint32_t old, uint32_t value, bool isSigned)> Apply;
};

const std::vector<AtomicOperation> &AtomicOperations()
{
    static const std::vector<AtomicOperation> operations = {
        {"ADD", 0, [](uint32_t a, uint32_t b, bool) { return a + b; }},
        {"MIN", 1,
         [](uint32_t a, uint32_t b, bool s) {
             return s ? uint32_t(std::min(int32_t(a), int32_t(b))) : std::min(a, b);
         }},
        {"MAX", 2,
         [](uint32_t a, uint32_t b, bool s) {
             return s ? uint32_t(std::max(int32_t(a), int32_t(b))) : std::max(a, b);
         }},
        {"INC", 3, [](uint32_t, uint32_t, bool) { return std::optional<uint32_t>(); }},
        {"DEC", 4, [](uint32_t, uint32_t, bool) { return std::optional<uint32_t>(); }},
        {"AND", 5, [](uint32_t a, uint32_t b, bool) { return a & b; }},
        {"OR", 6, [](uint32_t a, uint32_t b, bool) { return a | b; }},
        {"XOR", 7, [](uint32_t a, uint32_t b, bool) { return a ^ b; }},
        {"EXCH", 8, [](uint32_t, uint32_t b, bool) { return b; }},
    };
    return operations;
}

// One atomic operation of one type through one generator.
struct AtomicCase {
    const AtomicOperation *Operation;
    bool IsSigned;
    DeviceTranslation Translation;

    std::string Fields(const char *operationField, const char *typeField) const
    {
        return std::string(operationField) + std::to_string(Operation->Code) + typeField +
               std::to_string(int(IsSigned));
    }
    std::string Name(const char *instruction) const
    {
        return std::string(instruction) + "." + Operation->Name + (IsSigned ? ".S32" : ".U32") +
               " through " + LanguageName(Translation);
    }
};

// The cases of the operations up to code last, those without an atomic too when asked, in
// both types, through both generators; under the sanitizers a sample of them.
std::vector<AtomicCase> AtomicCases(int last, bool withoutAtomic)
{
    std::vector<AtomicCase> cases;
    for (const DeviceTranslation &translation : Generators)
        for (const AtomicOperation &operation : AtomicOperations())
            for (const bool isSigned : {false, true})
                if (operation.Code <= last && (withoutAtomic || operation.Apply(0, 0, isSigned)))
                    cases.push_back({&operation, isSigned, translation});
    return SampledUnderSanitizers(cases);
}

// Memory words and values of either sign and of the edges of both ranges.
const uint32_t Operands[] = {0,          1,          5,          0x7FFFFFFF, 0x80000000,
                             0xFFFFFFFF, 0xFFFFFFFB, 0x0F0F00FF, 0xF0F0FF00};

std::vector<std::vector<uint32_t>> OperandRows()
{
    std::vector<std::vector<uint32_t>> rows;
    for (uint32_t old : Operands)
        for (uint32_t value : Operands)
            rows.push_back({old, value, old, 0});
    return rows;
}

// Each row's invocation applies the operation to word 2 of its own row (which the row starts
// as R2) with R1: ATOM gives the old word in R8, RED gives nothing. With an operation or type
// that has no atomic (INC, DEC, F32), ATOM gives 0 and the word stays.
void ExpectAtomicsOnTheirRow(const std::string &instruction, bool returnsOld,
                             const AtomicOperation &operation, bool isSigned,
                             const DeviceTranslation &translation)
{
    DeviceRows rows;
    for (const std::vector<uint32_t> &row : OperandRows())
        rows.Add(row);
    ASSERT_TRUE(RunRowsOnDevice(instruction, 4, {8}, rows,
                                DeviceRun{DeviceSpread::GroupPerRow, translation}));
    for (size_t i = 0; i < rows.Count(); i++) {
        const uint32_t *row = rows.Row(i);
        const uint32_t old = row[0], value = row[1];
        const std::optional<uint32_t> result = operation.Apply(old, value, isSigned);
        EXPECT_EQ(row[2], result.value_or(old)) << "row " << i << ": the word";
        if (returnsOld) {
            EXPECT_EQ(row[4], result ? old : 0) << "row " << i << ": the old word";
        }
    }
}

TEST(MemoryDeviceRunThreads, GlobalAtomicsApplyTheirOperationAndGiveTheOldWord)
{
    for (const AtomicCase &test : AtomicCases(8, true)) {
        SCOPED_TRACE(test.Name("ATOM"));
        // Word 2 of the row, once through the offset and once through a base 8 bytes past it
        // (the descriptor's base plus the row's offset plus 16, the sum the storage buffer
        // search follows) and an offset of -8.
        const std::string fields = test.Fields(".Bits(52,4)=", ".Bits(49,3)=");
        ExpectAtomicsOnTheirRow("ATOM.E" + fields + ".Bits(28,20)=8 R8, R20, R1", true,
                                *test.Operation, test.IsSigned, test.Translation);
        ExpectAtomicsOnTheirRow("IADD R26, R22, 16\nMOV R24, c[0][0x110]\n"
                                "IADD R24, R24, R26\nMOV R25, R21\nATOM.E" +
                                    fields + ".Bits(28,20)=0xFFFF8 R8, R24, R1",
                                true, *test.Operation, test.IsSigned, test.Translation);
    }
}

TEST(MemoryDeviceRunThreads, GlobalAtomicsOfFloatTypesGiveZero)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        ExpectAtomicsOnTheirRow("ATOM.E.Bits(52,4)=0.Bits(49,3)=3.Bits(28,20)=8 R8, R20, R1", true,
                                AtomicOperations()[3], false, translation);
    }
}

// RED has three bits of operation; its offset is not sign-extended.
TEST(MemoryDeviceRunThreads, ReductionsApplyTheirOperation)
{
    for (const AtomicCase &test : AtomicCases(7, true)) {
        SCOPED_TRACE(test.Name("RED"));
        ExpectAtomicsOnTheirRow("RED.E" + test.Fields(".Bits(23,3)=", ".Bits(20,3)=") +
                                    ".Bits(28,20)=8 R1, R20",
                                false, *test.Operation, test.IsSigned, test.Translation);
    }
}

// What the old values that the invocations of a contended atomic were given say of it: each
// saw the word as a sequence of the invocations' operations left it, from the first value to
// the last one.
void ExpectContendedResults(const AtomicOperation &operation, bool isSigned, uint32_t first,
                            const std::vector<uint32_t> &values, uint32_t last,
                            const std::vector<uint32_t> &olds)
{
    uint32_t folded = first;
    for (uint32_t value : values)
        folded = *operation.Apply(folded, value, isSigned);
    EXPECT_EQ(last, folded) << "the word";
    if (olds.empty())
        return;
    // Each operation's old word, taken in the order the word went through them, starts at the
    // first value and leads to the next one: there is an order of the invocations in which
    // every old word is what the ones before it left. Of the invocations that saw the same
    // word, those that left it as it was come first.
    std::vector<bool> used(values.size());
    uint32_t word = first;
    for (size_t step = 0; step < values.size(); step++) {
        size_t next = values.size();
        for (size_t i = 0; i < values.size(); i++) {
            if (used[i] || olds[i] != word)
                continue;
            if (next == values.size() || *operation.Apply(word, values[i], isSigned) == word)
                next = i;
        }
        ASSERT_LT(next, values.size())
            << "no invocation saw the word " << word << " at step " << step;
        used[next] = true;
        word = *operation.Apply(word, values[next], isSigned);
    }
    EXPECT_EQ(word, last);
}

// The values of the invocations of a contended atomic: distinct, of both signs.
uint32_t ContendedValue(uint32_t i)
{
    return (i * 0x9E3779B9u) ^ (i << 7);
}

// Every invocation of a workgroup of Invocations applies the operation with its R0 to one word
// (word 15 of row 0) of global memory; ATOM gives each its old word.
TEST(MemoryDeviceRunThreads, GlobalAtomicsContendedByTheWholeWorkgroup)
{
    for (const AtomicCase &test : AtomicCases(8, false))
        for (const bool reduction : {false, true}) {
            if (reduction && test.Operation->Code > 7)
                continue;
            SCOPED_TRACE(test.Name(reduction ? "RED" : "ATOM"));
            const std::string instruction =
                reduction ? "RED.E" + test.Fields(".Bits(23,3)=", ".Bits(20,3)=") +
                                ".Bits(28,20)=60 R0, R24"
                          : "ATOM.E" + test.Fields(".Bits(52,4)=", ".Bits(49,3)=") +
                                ".Bits(28,20)=60 R8, R24, R0";
            DeviceRows rows;
            std::vector<uint32_t> values;
            for (uint32_t i = 0; i < Invocations; i++) {
                values.push_back(ContendedValue(i));
                rows.Add({values.back()});
            }
            const uint32_t first = 0x12345678;
            rows.Row(0)[15] = first;
            ASSERT_TRUE(RunRowsOnDevice(
                "MOV R24, c[0][0x110]\nMOV R25, c[0][0x114]\n" + instruction, 1, {8}, rows,
                DeviceRun{DeviceSpread::InvocationPerRow, test.Translation}));
            std::vector<uint32_t> olds;
            for (uint32_t i = 0; i < Invocations && !reduction; i++)
                olds.push_back(rows.Row(i)[1]);
            ExpectContendedResults(*test.Operation, test.IsSigned, first, values, rows.Row(0)[15],
                                   olds);
        }
}

// Every invocation applies the operation with its R0 to shared word 16, which all of them set
// to R1 first; after a barrier each reads the word back into R9.
TEST(MemoryDeviceRunThreads, SharedAtomicsContendedByTheWholeWorkgroup)
{
    for (const AtomicCase &test : AtomicCases(8, false)) {
        SCOPED_TRACE(test.Name("ATOMS"));
        const std::string body = "STS.Bits(48,3)=4.Bits(20,24)=0x40 R1, RZ\nBAR RZ, PT\nATOMS" +
                                 test.Fields(".Bits(52,4)=", ".Bits(28,2)=") +
                                 ".Bits(30,22)=16 R8, RZ, R0\nBAR RZ, PT\n"
                                 "LDS.Bits(48,3)=4.Bits(20,24)=0x40 R9, RZ\n";
        DeviceRows rows;
        std::vector<uint32_t> values;
        const uint32_t first = 0x80000001;
        for (uint32_t i = 0; i < Invocations; i++) {
            values.push_back(ContendedValue(i));
            rows.Add({values.back(), first});
        }
        ASSERT_TRUE(RunRowsOnDevice(body, 2, {8, 9}, rows,
                                    DeviceRun{DeviceSpread::InvocationPerRow, test.Translation}));
        std::vector<uint32_t> olds;
        for (uint32_t i = 0; i < Invocations; i++) {
            olds.push_back(rows.Row(i)[2]);
            EXPECT_EQ(rows.Row(i)[3], rows.Row(0)[3]) << "row " << i;
        }
        ExpectContendedResults(*test.Operation, test.IsSigned, first, values, rows.Row(0)[3], olds);
    }
}

// ATOMS reaches words by a register address as well: each invocation takes the minimum of its
// R0 and its own word 32 + i, which it set to R1 first.
TEST(MemoryDeviceRunThreads, SharedAtomicsReachTheWordOfTheirAddressRegister)
{
    for (const DeviceTranslation &translation : Generators)
        for (const bool isSigned : {false, true}) {
            SCOPED_TRACE(std::string(isSigned ? "S32" : "U32") + " through " +
                         LanguageName(translation));
            // Word 32 + i at byte address 4i and word offset 32, set to R1 first.
            const std::string body = "SHL R2, R3, 2\n"
                                     "STS.Bits(48,3)=4.Bits(20,24)=0x80 R1, R2\nBAR RZ, PT\n"
                                     "ATOMS.Bits(52,4)=1.Bits(28,2)=" +
                                     std::to_string(int(isSigned)) +
                                     ".Bits(30,22)=32 R8, R2, R0\n"
                                     "LDS.Bits(48,3)=4.Bits(20,24)=0x80 R9, R2\n";
            DeviceRows rows;
            for (uint32_t i = 0; i < Invocations; i++)
                rows.Add({ContendedValue(i), ContendedValue(i + 1), 0, i});
            ASSERT_TRUE(RunRowsOnDevice(body, 4, {8, 9}, rows,
                                        DeviceRun{DeviceSpread::InvocationPerRow, translation}));
            for (uint32_t i = 0; i < Invocations; i++) {
                const uint32_t *row = rows.Row(i);
                EXPECT_EQ(row[4], row[1]) << "row " << i;
                EXPECT_EQ(row[5], *AtomicOperations()[1].Apply(row[1], row[0], isSigned))
                    << "row " << i;
            }
        }
}

} // namespace

namespace
{

// Each invocation stores its R0 to word 8 of its row, waits at the memory barrier of the scope
// (0 the workgroup, 2 the device, also after a DEPBAR) and the workgroup barrier, and reads
// word 8 of the mirror row: every value reaches the invocation across.
TEST(MemoryDeviceRunThreads, MemoryBarriersOrderGlobalStoresBeforeTheLoadsOfOthers)
{
    for (const DeviceTranslation &translation : Generators)
        for (const char *barrier : {"MEMBAR.Bits(8,2)=0", "MEMBAR.Bits(8,2)=2", "DEPBAR\nMEMBAR"}) {
            SCOPED_TRACE(std::string(barrier) + " through " + LanguageName(translation));
            // R24 = the buffer's base + the mirror row's offset, R1.
            const std::string body = "STG.E.Bits(48,3)=4.Bits(20,24)=32 R0, R20\n" +
                                     std::string(barrier) +
                                     "\nBAR RZ, PT\n"
                                     "MOV R24, c[0][0x110]\nIADD R24, R24, R1\n"
                                     "MOV R25, c[0][0x114]\n"
                                     "LDG.E.Bits(48,3)=4.Bits(20,24)=32 R8, R24\n";
            DeviceRows rows;
            for (uint32_t i = 0; i < Invocations; i++)
                rows.Add({ContendedValue(i),
                          uint32_t((Invocations - 1 - i) * DeviceRows::RowWords * 4)});
            ASSERT_TRUE(RunRowsOnDevice(body, 2, {8}, rows,
                                        DeviceRun{DeviceSpread::InvocationPerRow, translation}));
            for (uint32_t i = 0; i < Invocations; i++)
                EXPECT_EQ(rows.Row(i)[2], ContendedValue(Invocations - 1 - i)) << "row " << i;
        }
}

} // namespace
