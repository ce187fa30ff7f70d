// The README's "Try it" commands of the translator: the kept program is what the test assembler
// makes of its source, and the job file and the serve request beside it translate it in batch
// and serve mode, run as the README runs them (from the clone's folder, into build/).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/translator/app/xlate_child.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"

using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

namespace
{

const std::string Data = test_data_dir() + "/xlate";

std::string KeptProgram()
{
    const std::vector<uint8_t> code =
        MaxwellAssembler::Assemble(read_text(Data + "/orange.asm")).Bytes();
    return std::string(code.begin(), code.end());
}

// A folder that reads like the clone's for the commands: its "tests" is the clone's.
struct CloneLike {
    TempDir dir;
    CloneLike()
    {
        std::filesystem::create_directory_symlink(test_data_dir() + "/..", dir / "tests");
    }
};

// Runs zyq_xlate in folder with arguments, its standard input from the file input when named.
ChildResult RunXlateIn(const std::string &folder, const std::vector<std::string> &arguments,
                       const std::string &input = "")
{
    fflush(nullptr);
    return run_in_child([&] {
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        if (!input.empty()) {
            int fd = open(input.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0)
                _exit(126);
        }
        std::vector<char *> argv = {const_cast<char *>(XlatePath())};
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    });
}

// The two files of the job: a valid module, and a report of a fragment program that writes the
// four components of colour target 0 and binds nothing.
void ExpectTheResults(const std::string &out)
{
    const std::string module = read_text(out + "/orange.spv");
    ASSERT_FALSE(module.empty()) << out;
    EXPECT_TRUE(spirv_valid(std::vector<uint8_t>(module.begin(), module.end())));
    const Json report = JsonDocument::Parse(read_text(out + "/orange.res.json"));
    EXPECT_EQ(report["key"], "orange");
    EXPECT_EQ(report["frag_out_map"], 0xF);
    EXPECT_TRUE(report["textures"].empty());
}

} // namespace

TEST(XlateTryIt, TheKeptProgramIsWhatTheAssemblerMakes)
{
    EXPECT_EQ(read_text(Data + "/orange.bin"), KeptProgram())
        << "orange.bin is stale: write it again with XlateTryIt.DISABLED_WriteTheKeptProgram";
}

TEST(XlateTryIt, DISABLED_WriteTheKeptProgram)
{
    write_text(Data + "/orange.bin", KeptProgram());
}

TEST(XlateTryIt, BatchModeWritesTheModuleAndTheReport)
{
    CloneLike clone;
    ChildResult r = RunXlateIn(clone.dir.path(), {"tests/data/xlate/jobs.json", "build/try"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "翻译 1 成功，0 失败\n");
    EXPECT_EQ(r.err, "");
    ExpectTheResults(clone.dir / "build/try");
}

TEST(XlateTryIt, ServeModeAnswersTheRequestLine)
{
    CloneLike clone;
    ChildResult r = RunXlateIn(clone.dir.path(), {"--serve"}, Data + "/serve.jsonl");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok orange\n");
    ExpectTheResults(clone.dir / "build/try-serve");
}
