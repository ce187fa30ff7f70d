// A translated job's results: the reply, the module exactly as translation returned it and the
// report. These cases hand the program's entry a stand-in translation, whose questions and
// results they choose, and run it in a forked copy of the test program.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Translation/ShaderProgram.h"
#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;

// Asks what a fragment shader with a cube texture (slot 3, twice), a texture of the stage's
// texture constant buffer (slot 0) and an image (slot 1) asks, reads word 1 of constant buffer
// 1, and returns the code's whole words as the module with one descriptor of each kind.
static ShaderProgram AskingTranslation(IGpuAccessor &accessor, const TranslationOptions &)
{
    CodeView words = accessor.GetCode(0, 0);
    // Each code word is 8 bytes, so a 20-byte file gives two words and a 16-byte module; the 4
    // bytes left over are dropped.
    std::vector<uint8_t> module(words.WordCount() * 8);
    for (size_t i = 0; i < words.WordCount(); i++) {
        uint64_t word = words.Word(i);
        memcpy(module.data() + i * 8, &word, 8);
    }
    // The order asked is slot 3, 3, 0, while the report's "tex_queried" is 0, 3: each slot once,
    // in ascending order. The job names a type for slot 3 alone, so only handle 90, hex 5A in the
    // report, earns a note.
    accessor.QuerySamplerType(96, 2);
    accessor.QuerySamplerType(96, 2);
    accessor.QuerySamplerType(90, -1);
    accessor.QueryTextureFormat(92, 2);
    // The job's "c1" holds 4 bytes, so offset 4 is the first one past its end. The read gives a
    // note in the report, and the job still succeeds.
    accessor.ConstantBuffer1Read(4);
    // The bindings run from 1 to 4 across the four kinds, so a descriptor listed under the wrong
    // kind shows up in the report. The leading 0 of each descriptor has no key there.
    ShaderProgramInfo info(
        {{0, 1, 3, 0, 0, 0}}, {{0, 2, 0, 1, 4, 1}},
        {{0, 3, SamplerType::TextureCube, TextureFormat::Unknown, -1, 96, 1, false,
          TextureUsageFlags::NeedsScaleValue}},
        {{0, 4, SamplerType::Texture2D | SamplerType::Array, TextureFormat::R32Uint, 2, 92, 1, true,
          TextureUsageFlags::ImageStore}},
        ShaderStage::Fragment, 1, 0, 0, true, false, false, false, 0, 0xF);
    return ShaderProgram(info, module);
}

// Returns the options it was given, as text, for the module.
static ShaderProgram OptionsTranslation(IGpuAccessor &, const TranslationOptions &options)
{
    // The three numbers become the module's bytes, which lets a test read the options back from
    // the .spv file. Flags is a sum of bits, so "1 1 6" means that bits 2 and 4 are set.
    std::string text = std::to_string((int)options.TargetLanguage) + " " +
                       std::to_string((int)options.TargetApi) + " " +
                       std::to_string((int)options.Flags);
    ShaderProgramInfo info({}, {}, {}, {}, ShaderStage::Compute, 1, 0, 0, false, false, false,
                           false, 0, 0);
    return ShaderProgram(info, std::vector<uint8_t>(text.begin(), text.end()));
}

static std::vector<std::string> FolderNames(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no fixed order. Since the list takes in every entry,
    // dot files too, comparing it whole also shows that no stray file was left behind.
    std::sort(names.begin(), names.end());
    return names;
}

static const char AskingReport[] = R"({
  "key": "k",
  "stage": "ps",
  "notes": [
    "\u8d34\u56fe\u53e5\u67c4 5A\uff08\u5e38\u91cf\u6bb5 -1\uff0c\u69fd 0\uff09\u65e0 PC \u7c7b\u578b\uff0c\u6309 2D",
    "\u56fe\u50cf\u53e5\u67c4 5C \u69fd 1 \u65e0 PC \u683c\u5f0f\uff0c\u6309 R8G8B8A8Unorm",
    "c1 \u8bfb\u8d8a\u754c +4\uff08c1 \u957f 4\uff09"
  ],
  "cbufs": [
    {
      "binding": 1,
      "slot": 3
    }
  ],
  "sbufs": [
    {
      "binding": 2,
      "slot": 0,
      "cb_slot": 1,
      "cb_offset": 4,
      "flags": 1
    }
  ],
  "textures": [
    {
      "binding": 3,
      "type": 5,
      "format": "Unknown",
      "cbuf_slot": -1,
      "handle": 96,
      "array": 1,
      "separate": false,
      "flags": 2
    }
  ],
  "images": [
    {
      "binding": 4,
      "type": 259,
      "format": "R32Uint",
      "cbuf_slot": 2,
      "handle": 92,
      "array": 1,
      "separate": true,
      "flags": 4
    }
  ],
  "uses_frag_coord": true,
  "frag_out_map": 15,
  "tex_queried": [
    0,
    3
  ],
  "img_queried": [
    1
  ]
})";

TEST(XlateResults, ServeWritesTheModuleAndTheReport)
{
    TempDir dir;
    write_text(dir / "code.bin", "ABCDEFGHIJKLMNOPQRST");
    const std::string out = dir / "out";
    ServeSession serve(AskingTranslation);
    // The / binds tighter than the +, so dir / "code.bin" becomes a path before it is joined to
    // the text around it.
    EXPECT_EQ(serve.Request("{\"job\": {\"key\": \"k\", \"code\": \"" + dir / "code.bin" +
                            "\", \"stage\": \"ps\", \"c1\": \"01020304\", \"tex\": {\"3\": "
                            "\"cube\"}}, \"out\": \"" +
                            out + "\"}"),
              "ok k");
    EXPECT_EQ(serve.Finish().status, 0);
    // The test never creates "out"; the job does.
    EXPECT_EQ(FolderNames(out), (std::vector<std::string>{"k.res.json", "k.spv"}));
    EXPECT_EQ(read_text(out + "/k.spv"), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(read_text(out + "/k.res.json"), AskingReport);
}

TEST(XlateResults, KeylessJobWritesUnderAnEmptyStem)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string out = dir / "out";
    ServeSession serve(OptionsTranslation);
    // With no key the file stem is empty, which leaves bare ".spv" and ".res.json", and the reply
    // keeps the space after "ok". The report says null for key and stage rather than leaving them
    // out.
    EXPECT_EQ(serve.Request("{\"job\": {\"code\": \"" + dir / "code.bin" + "\"}, \"out\": \"" +
                            out + "\"}"),
              "ok ");
    EXPECT_EQ(serve.Finish().status, 0);
    EXPECT_EQ(FolderNames(out), (std::vector<std::string>{".res.json", ".spv"}));
    EXPECT_EQ(read_text(out + "/.res.json"),
              "{\n  \"key\": null,\n  \"stage\": null,\n  \"notes\": [],\n  \"cbufs\": [],\n  "
              "\"sbufs\": [],\n  \"textures\": [],\n  \"images\": [],\n  \"uses_frag_coord\": "
              "false,\n  \"frag_out_map\": 0,\n  \"tex_queried\": [],\n  \"img_queried\": []\n}");
}

TEST(XlateResults, FlagsFollowDebugAndAnExactComputeStage)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string out = dir / "out";
    // The last option number carries the flags: 4 for debug, which is on unless the job says
    // false, and 2 for a stage of exactly "cs". So "cs" alone gives 4 + 2 = 6, and with debug off
    // 2, while "CS" gets no compute flag. Whatever its spelling, the stage is copied into the
    // report.
    struct Case {
        std::string keys;
        std::string stage; // the report's "stage"
        std::string options;
    } cases[] = {
        {"", "null", "1 1 4"},
        {", \"debug\": true", "null", "1 1 4"},
        {", \"debug\": false", "null", "1 1 0"},
        {", \"stage\": \"cs\"", "\"cs\"", "1 1 6"},
        {", \"stage\": \"cs\", \"debug\": false", "\"cs\"", "1 1 2"},
        {", \"stage\": \"CS\"", "\"CS\"", "1 1 4"},
        {", \"stage\": \"vs\"", "\"vs\"", "1 1 4"},
        {", \"stage\": \"\\u00e9t\\u00e9\"", "\"\\u00e9t\\u00e9\"", "1 1 4"},
    };
    // One session serves all the cases under the same key, so each job overwrites the files of the
    // one before. They must be read before the next request.
    ServeSession serve(OptionsTranslation);
    for (const Case &c : cases) {
        EXPECT_EQ(serve.Request("{\"job\": {\"key\": \"k\", \"code\": \"" + dir / "code.bin" +
                                "\"" + c.keys + "}, \"out\": \"" + out + "\"}"),
                  "ok k");
        EXPECT_EQ(read_text(out + "/k.spv"), c.options) << c.keys;
        std::string report = read_text(out + "/k.res.json");
        // Cutting the report just before "notes" leaves only the key and the stage to compare.
        EXPECT_EQ(report.substr(0, report.find(",\n  \"notes\"")),
                  "{\n  \"key\": \"k\",\n  \"stage\": " + c.stage)
            << c.keys;
    }
    EXPECT_EQ(serve.Finish().status, 0);
}

TEST(XlateResults, LaterJobsReplaceEarlierResultsAndFailedJobsTouchNothing)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string out = dir / "out";
    std::filesystem::create_directory(out);
    write_text(out + "/k.spv", "old module");
    write_text(out + "/k.res.json", "old report");
    ServeSession serve(OptionsTranslation);
    const std::string job = "{\"key\": \"k\", \"code\": \"" + dir / "code.bin" + "\"";
    EXPECT_EQ(serve.Request("{\"job\": " + job + ", \"debug\": false}, \"out\": \"" + out + "\"}"),
              "ok k");
    EXPECT_EQ(read_text(out + "/k.spv"), "1 1 0");
    std::string report = read_text(out + "/k.res.json");
    EXPECT_EQ(report.rfind("{\n  \"key\": \"k\"", 0), 0u);
    // A job that fails writes nothing: both files of the earlier job stay.
    EXPECT_EQ(serve.Request("{\"job\": " + job + ", \"local\": [0]}, \"out\": \"" + out + "\"}"),
              "fail k FormatException: The value of \"local[0]\" must be at least 1, not 0.");
    // The failed job left debug at its default, so its module would have read "1 1 4"; "1 1 0" is
    // still that of the first job.
    EXPECT_EQ(read_text(out + "/k.spv"), "1 1 0");
    EXPECT_EQ(read_text(out + "/k.res.json"), report);
    // A report that cannot take its place leaves no new module beside the old report.
    std::filesystem::remove(out + "/k.res.json");
    // A directory under the report's name makes the last step fail, since a file cannot replace a
    // directory.
    std::filesystem::create_directory(out + "/k.res.json");
    std::string reply = serve.Request("{\"job\": " + job + "}, \"out\": \"" + out + "\"}");
    EXPECT_EQ(reply, "fail k IOException: The result file \"k.res.json\" in \"" + out +
                         "\" cannot be written: Is a directory.");
    // This job too would have written "1 1 4", so the old text shows that the module was not
    // replaced although only the report was blocked.
    EXPECT_EQ(read_text(out + "/k.spv"), "1 1 0");
    // The folder holds just the two names, so the failed write left no temporary file either.
    EXPECT_EQ(FolderNames(out), (std::vector<std::string>{"k.res.json", "k.spv"}));
    // In a serve session failures are told in the replies; the exit status stays 0 after two
    // failed jobs.
    EXPECT_EQ(serve.Finish().status, 0);
}

TEST(XlateResults, BatchOfThreeWithTheSecondFailing)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string code = "\"code\": \"" + dir / "code.bin" + "\"";
    // Job "b" names a code file that does not exist and stands between two good jobs, so the
    // results of "c" show that the batch goes on after a failure.
    write_text(dir / "jobs.json", "[{\"key\": \"a\", " + code + "}, {\"key\": \"b\", \"code\": \"" +
                                      dir / "none" + "\"}, {\"key\": \"c\", " + code + "}]");
    ChildResult r = RunMain({dir / "jobs.json", dir / "out"}, OptionsTranslation);
    // Unlike a serve session, a batch exits with 1 when a job failed. The counts go to standard
    // output and the failed job's message to standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "翻译 2 成功，1 失败\n");
    EXPECT_EQ(r.err, "【红】b：IOException: The code file \"" + dir / "none" +
                         "\" cannot be read: No such file or directory.\n");
    EXPECT_EQ(FolderNames(dir / "out"),
              (std::vector<std::string>{"a.res.json", "a.spv", "c.res.json", "c.spv"}));

    // A job without a key counts as a success in a batch as well. The output folder still holds
    // the first run's files, so only the status and the texts are compared.
    write_text(dir / "jobs.json", "[{\"key\": \"a\", " + code + "}, {" + code + "}]");
    r = RunMain({dir / "jobs.json", dir / "out"}, OptionsTranslation);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "翻译 2 成功，0 失败\n");
    EXPECT_EQ(r.err, "");
}
