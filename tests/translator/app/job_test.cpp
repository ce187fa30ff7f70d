// The job step: every key's form and range is checked before translation would start, a failed
// job writes nothing, and a translated job writes its module and its report.
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Translation/ShaderProgram.h"
#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"

// The names of this file, apart from those of the other test files of its batch.
namespace job_test
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;

// The 88-byte code file of the checks' test is a header and one word that cannot be decoded: a
// job that fails so has passed every check before translation.
static const std::string Undecodable =
    "ArgumentOutOfRangeException: The block at \"0x0\" runs past the end of the code (8 bytes).";
// Translation refuses the 8-byte code files of the key tests for want of a graphics header: a job
// that fails so has passed every check before translation.
static const std::string TooShort = "IndexOutOfRangeException: The shader code holds \"8\" bytes, "
                                    "fewer than the 80 bytes of a graphics shader header.";

// The names in folder, sorted.
static std::vector<std::string> FolderNames(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Jobs that pass every check reach translation, which refuses their code; jobs with a value of
// the wrong form or out of its range fail before that, naming the value.
TEST(XlateJob, KeysAreCheckedBeforeTranslation)
{
    TempDir dir;
    write_text(dir / "code.bin", std::string(88, '\x01'));
    const std::string code = "\"code\": \"" + dir / "code.bin" + "\"";
    struct Case {
        std::string keys; // the job's members after "key" and "code"
        std::string error;
    } cases[] = {
        {"", Undecodable},
        {"\"stage\": \"cs\", \"debug\": false",
         "ArgumentOutOfRangeException: The block at \"0x0\" runs past the end of the code (88 "
         "bytes)."},
        {"\"debug\": \"no\"", "FormatException: The value of \"debug\" must be a boolean, not a "
                              "string."},
        {"\"stage\": 5", "FormatException: The value of \"stage\" must be a string, not 5."},
        {"\"c1\": \"00ffAB\"", Undecodable},
        {"\"c1\": 12", "FormatException: The value of \"c1\" must be a string, not 12."},
        {"\"c1\": \"abc\"",
         "FormatException: The value of \"c1\" must hold pairs of hexadecimal digits, not 3 "
         "digits."},
        {"\"c1\": \"00g0\"",
         "FormatException: The value of \"c1\" holds \"g0\", which is no pair of hexadecimal "
         "digits."},
        {"\"local\": [64, 2, 1, 0]", Undecodable},
        {"\"local\": 64", Undecodable},
        {"\"local\": [64, 0]",
         "FormatException: The value of \"local[1]\" must be at least 1, not 0."},
        {"\"local\": [-3]",
         "FormatException: The value of \"local[0]\" must be at least 1, not -3."},
        {"\"local\": [1.5]",
         "FormatException: The value of \"local[0]\" must be a 32-bit integer, not 1.5."},
        {"\"local\": [\"8\"]",
         "FormatException: The value of \"local[0]\" must be a 32-bit integer, not a string."},
        {"\"shared\": 49152, \"gather_bias\": 8", Undecodable},
        {"\"shared\": -1", "FormatException: The value of \"shared\" must be at least 0, not -1."},
        {"\"shared\": 4294967296",
         "FormatException: The value of \"shared\" must be a 32-bit integer, not 4294967296."},
        {"\"gather_bias\": -8",
         "FormatException: The value of \"gather_bias\" must be at least 0, not -8."},
        {"\"reduced\": true, \"softfloat64\": \"yes\"", Undecodable},
        {"\"reduced\": 1", "FormatException: The value of \"reduced\" must be a boolean, not 1."},
        {"\"sbuf_align\": 64", Undecodable},
        {"\"sbuf_align\": null", Undecodable},
        {"\"sbuf_align\": 48",
         "FormatException: The value of \"sbuf_align\" must be a power of two, not 48."},
        {"\"sbuf_align\": 0",
         "FormatException: The value of \"sbuf_align\" must be at least 1, not 0."},
        {"\"subgroup\": 64", Undecodable},
        {"\"subgroup\": 0",
         "FormatException: The value of \"subgroup\" must be at least 1, not 0."},
        {"\"attr\": {\"0\": \"sint\", \"31\": \"uint\", \"7\": null}, \"fout\": {\"7\": \"x\"}",
         Undecodable},
        {"\"attr\": 3, \"fout\": []", Undecodable},
        {"\"attr\": {\"32\": \"sint\"}",
         "ArgumentOutOfRangeException: The index \"32\" in \"attr\" must be below 32."},
        {"\"attr\": {\"x\": \"sint\"}",
         "FormatException: The index \"x\" in \"attr\" is not a decimal number."},
        {"\"attr\": {\"-1\": \"sint\"}",
         "FormatException: The index \"-1\" in \"attr\" is not a decimal number."},
        {"\"attr\": {\"2\": 1}",
         "FormatException: The value of \"attr.2\" must be a string, not 1."},
        {"\"fout\": {\"8\": \"uint\"}",
         "ArgumentOutOfRangeException: The index \"8\" in \"fout\" must be below 8."},
        {"\"early_fragment_tests\": \"yes\", \"a2c_dither\": 1", Undecodable},
        {"\"alpha_test\": {\"op\": 9, \"ref\": \"half\"}", Undecodable},
        {"\"xfb\": {\"words\": [5, 300, -1], \"stride\": 16}", Undecodable},
        {"\"xfb\": 1", Undecodable},
        {"\"xfb\": {\"words\": [1]}",
         "FormatException: The value of \"xfb\" must hold both \"words\" and \"stride\"."},
        {"\"xfb\": {\"stride\": 4}",
         "FormatException: The value of \"xfb\" must hold both \"words\" and \"stride\"."},
        {"\"xfb\": {\"words\": 1, \"stride\": 4}",
         "FormatException: The value of \"xfb.words\" must be an array, not 1."},
        {"\"xfb\": {\"words\": [0.5], \"stride\": 4}",
         "FormatException: The value of \"xfb.words[0]\" must be a 32-bit integer, not 0.5."},
        {"\"xfb\": {\"words\": [], \"stride\": -4}",
         "FormatException: The value of \"xfb.stride\" must be at least 0, not -4."},
        // The texture and image tables are read only when translation asks for a slot.
        {"\"tex\": {\"0\": 5}, \"img\": 3, \"texint\": [], \"imgint\": {\"0\": 1}", Undecodable},
    };
    ServeSession serve;
    const std::string out = dir / "out";
    for (const Case &c : cases) {
        std::string job = "{\"key\": \"k\", " + code + (c.keys.empty() ? "" : ", ") + c.keys + "}";
        EXPECT_EQ(serve.Request("{\"job\": " + job + ", \"out\": \"" + out + "\"}"),
                  "fail k " + c.error)
            << job;
    }
    EXPECT_EQ(serve.Finish().status, 0);
    EXPECT_TRUE(FolderNames(out).empty());
}

TEST(XlateJob, KeyAndCodeFile)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    std::filesystem::create_directory(dir / "folder");
    mkfifo((dir / "fifo").c_str(), 0644);
    write_text(dir / "big.bin", "");
    std::filesystem::resize_file(dir / "big.bin", (16 << 20) + 1);
    write_text(dir / "limit.bin", "");
    std::filesystem::resize_file(dir / "limit.bin", 16 << 20);
    const std::string code = "\"code\": \"" + dir / "code.bin" + "\"";
    struct Case {
        std::string job;
        std::string reply;
    } cases[] = {
        {"{\"key\": \"a/b\", " + code + "}",
         "fail a/b ArgumentException: The job key \"a/b\" is not a plain file name: it holds a "
         "\"/\"."},
        {"{\"key\": \"/abs\", " + code + "}",
         "fail /abs ArgumentException: The job key \"/abs\" is not a plain file name: it holds a "
         "\"/\"."},
        {"{\"key\": \"..\", " + code + "}",
         "fail .. ArgumentException: The job key \"..\" is not a plain file name: it is \"..\"."},
        {"{\"key\": \"\", " + code + "}",
         "fail  ArgumentException: The job key \"\" is not a plain file name: it is empty."},
        {"{\"key\": \"...\", " + code + "}", "fail ... " + TooShort},
        {"{\"key\": \"shader 1.vs\", " + code + "}", "fail shader 1.vs " + TooShort},
        {"{\"key\": \"k\"}", "fail k FormatException: The job names no code file (\"code\")."},
        {"{\"key\": \"k\", \"code\": null}",
         "fail k FormatException: The job names no code file (\"code\")."},
        {"{\"key\": \"k\", \"code\": 1}",
         "fail k FormatException: The value of \"code\" must be a string, not 1."},
        {"{\"key\": \"k\", \"code\": \"" + dir / "none.bin" + "\"}",
         "fail k IOException: The code file \"" + dir / "none.bin" +
             "\" cannot be read: No such file or directory."},
        {"{\"key\": \"k\", \"code\": \"" + dir / "folder" + "\"}",
         "fail k IOException: The code file \"" + dir / "folder" +
             "\" cannot be read: it is not a regular file."},
        {"{\"key\": \"k\", \"code\": \"" + dir / "fifo" + "\"}",
         "fail k IOException: The code file \"" + dir / "fifo" +
             "\" cannot be read: it is not a regular file."},
        {"{\"key\": \"k\", \"code\": \"" + dir / "big.bin" + "\"}",
         "fail k IOException: The code file \"" + dir / "big.bin" +
             "\" cannot be read: it holds more than 16777216 bytes."},
        // A file at the size limit is read whole; its code of 2 million zero words is more
        // than a job may decode.
        {"{\"key\": \"k\", \"code\": \"" + dir / "limit.bin" + "\"}",
         "fail k LimitExceededException: The shader needs more than 262144 decoded "
         "instructions, the limit of a job."},
    };
    ServeSession serve;
    const std::string out = dir / "out";
    for (const Case &c : cases)
        EXPECT_EQ(serve.Request("{\"job\": " + c.job + ", \"out\": \"" + out + "\"}"), c.reply)
            << c.job;
    EXPECT_EQ(serve.Finish().status, 0);
    EXPECT_TRUE(FolderNames(out).empty());
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"big.bin", "code.bin", "fifo",
                                                                 "folder", "limit.bin", "out"}));
}

// Compute code of the given size: groups of levels of if-else as compilers nest them (SSY join,
// @P0 BRA else, the next level, SYNC, else: SYNC, join:), one group after the other, then EXIT.
// The groups keep every branch within the reach of its 24-bit offset.
static std::string NestedIfElseCode(size_t bytes, int levelsPerGroup)
{
    constexpr uint64_t Exit = 0xE30000000007000F;
    constexpr uint64_t Sync = 0xF0F8ULL << 48 | 7 << 16 | 0xF;
    // A control word goes in front of every three instructions.
    const auto address = [](size_t index) { return index / 3 * 32 + 8 + index % 3 * 8; };
    const auto offset = [&](size_t from, size_t to) {
        return (static_cast<uint64_t>(address(to) - (address(from) + 8)) & 0xFFFFFF) << 20;
    };
    const size_t instructions = bytes / 32 * 3 - 1;
    const size_t groupSize = 4 * static_cast<size_t>(levelsPerGroup);
    std::vector<uint64_t> code;
    for (size_t start = 0; start + groupSize <= instructions; start += groupSize) {
        const size_t back = start + 2 * levelsPerGroup;
        code.resize(start + groupSize);
        for (int level = 0; level < levelsPerGroup; level++) {
            const size_t sync = back + 2 * (levelsPerGroup - 1 - level);
            code[start + 2 * level] = 0xE290ULL << 48 | offset(start + 2 * level, sync + 2);
            code[start + 2 * level + 1] =
                0xE240ULL << 48 | 0 << 16 | 0xF | offset(start + 2 * level + 1, sync + 1);
            code[sync] = code[sync + 1] = Sync;
        }
    }
    code.push_back(Exit);
    std::string bytesOut;
    for (size_t index = 0; index < code.size(); index++) {
        if (index % 3 == 0)
            bytesOut.append(8, '\0');
        for (int byte = 0; byte < 8; byte++)
            bytesOut += static_cast<char>(code[index] >> (8 * byte));
    }
    return bytesOut;
}

// Programs no budget can afford fail naming the limit they passed, and the session serves the
// next job.
TEST(XlateJob, HostileProgramsEndAtTheirLimitAndTheSessionGoesOn)
{
    TempDir dir;
    write_text(dir / "hostile.bin", NestedIfElseCode(16 << 20, 1000));
    write_text(dir / "small.bin", NestedIfElseCode(4096, 20));
    ServeSession serve;
    const std::string out = dir / "out";
    const auto request = [&](const std::string &key, const std::string &file) {
        return serve.Request("{\"job\": {\"key\": \"" + key +
                             "\", \"stage\": \"cs\", \"code\": \"" + dir / file +
                             "\"}, \"out\": \"" + out + "\"}");
    };
    EXPECT_EQ(request("hostile", "hostile.bin"),
              "fail hostile LimitExceededException: The shader needs more than 131072 decoded "
              "blocks, the limit of a job.");
    EXPECT_EQ(request("small", "small.bin"), "ok small");
    EXPECT_EQ(serve.Finish().status, 0);
}

} // namespace job_test
