/*
 * Runs tables of one-instruction cases on the device and reports the outcome as GoogleTest
 * failures. The three entry points build device rows from a case's inputs; one compares the result
 * words with the case's C++ model, the other two leave the comparison of translations to helpers.
 */
#include <algorithm>

#include "tests/translator/support/device_run.h"
#include "tests/translator/support/float_reference.h"

namespace Corvane::Graphics::Shader::Testing::FloatReference
{

namespace
{

// Whether the model writes word 1 (a double or a register pair) for any of the rows.
bool WritesTwoWords(const RunCase &test)
{
    // A single non-zero word 1 makes the whole case two words wide, so a double result of 0.0 in
    // another row is still compared in both words.
    return std::ranges::any_of(test.Rows, [&](const Inputs &row) {
        return std::ranges::any_of(test.Reference(row),
                                   [](const Outputs &out) { return out[1] != 0; });
    });
}

DeviceRows CaseRows(const RunCase &test)
{
    DeviceRows rows;
    for (const Inputs &in : test.Rows)
        rows.Add({in.begin(), in.end()});
    return rows;
}

// The case's inputs are R0-R3, its results R8 and R9.
constexpr int InputCount = 4;
const std::vector<int> OutputRegisters = {8, 9};

} // namespace

void ExpectDeviceAccepts(const std::vector<RunCase> &cases)
{
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Instruction);
        DeviceRows rows = CaseRows(test);
        // A failed run returns from the function here, so the cases after it are not run.
        ASSERT_TRUE(RunRowsOnDevice(test.Instruction, InputCount, OutputRegisters, rows));
        const bool twoWords = WritesTwoWords(test);
        int failures = 0;
        for (size_t i = 0; i < rows.Count(); i++) {
            const uint32_t *row = rows.Row(i);
            const Inputs in = {row[0], row[1], row[2], row[3]};
            // The results follow the four input words in the row, R8 first and then R9.
            const Outputs actual = {row[4], row[5]};
            // Only rejected rows reach the increment, so three are printed and the check below
            // still sees the full count.
            if (!Accepts(test.Reference, in, actual, twoWords) && failures++ < 3)
                ADD_FAILURE() << std::hex << "inputs 0x" << in[0] << " 0x" << in[1] << " 0x"
                              << in[2] << " 0x" << in[3] << ": 0x" << actual[0] << " 0x"
                              << actual[1] << ", not what the model allows";
        }
        EXPECT_EQ(failures, 0);
    }
}

void ExpectEveryTranslationAlike(const std::vector<RunCase> &cases)
{
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Instruction);
        DeviceRows rows = CaseRows(test);
        EXPECT_TRUE(RunRowsInEveryTranslation(test.Instruction, InputCount, OutputRegisters, rows));
    }
}

void ExpectGlslRunsMatchSpirvRuns(const std::vector<RunCase> &cases)
{
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Instruction);
        DeviceRows rows = CaseRows(test);
        EXPECT_TRUE(GlslRunMatchesSpirvRun(test.Instruction, InputCount, OutputRegisters, rows));
    }
}

} // namespace Corvane::Graphics::Shader::Testing::FloatReference
