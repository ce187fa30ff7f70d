// Batch mode of the real translator program: one standard error line per failed job, the
// summary on standard output, status 1 when a job failed; a job file that cannot be run ends the
// program with status 2 and no summary.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"

// Translation refuses the 8-byte code files of these tests for want of a graphics header: a job
// that fails so has passed every check before translation.
static const std::string TooShort = "IndexOutOfRangeException: The shader code holds \"8\" bytes, "
                                    "fewer than the 80 bytes of a graphics shader header.";

// Two of the three jobs fail in translation, the middle one earlier, at the reading of its code
// file. Each still gets its line, in the order of the array: a failed job does not stop the ones
// after it.
TEST(XlateBatch, EveryJobReachesTranslationAndIsCounted)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string code = "\"code\": \"" + dir / "code.bin" + "\"";
    // The second job has no key, which leaves the name in its error line empty. The third gives
    // "key" twice and the last one counts: its line names d, not c.
    write_text(dir / "jobs.json", "[{\"key\": \"a\", " + code + "}, {\"code\": \"" + dir / "none" +
                                      "\"}, {\"key\": \"c\", " + code + ", \"key\": \"d\"}]");
    // Neither out nor out/nested exists yet, so the run has to create both levels; is_empty below
    // would throw on a missing folder.
    ChildResult r = RunXlate({dir / "jobs.json", dir / "out/nested"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "翻译 0 成功，3 失败\n");
    EXPECT_EQ(r.err, "【红】a：" + TooShort + "\n【红】：IOException: The code file \"" +
                         dir / "none" + "\" cannot be read: No such file or directory.\n【红】d：" +
                         TooShort + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out/nested"));
}

TEST(XlateBatch, EmptyJobFile)
{
    TempDir dir;
    // A UTF-8 byte order mark before the array and a blank inside it must both be accepted. No
    // jobs means no failure, hence status 0 and a summary of zeros.
    write_text(dir / "jobs.json", "\xEF\xBB\xBF[ ]\n");
    ChildResult r = RunXlate({dir / "jobs.json", dir / "out", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "翻译 0 成功，0 失败\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
}

TEST(XlateBatch, RunsThatCannotStartOrGoOnEndWithoutSummary)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string code = "\"code\": \"" + dir / "code.bin" + "\"";
    // The text has 14 characters, so the parser meets the end of the input at column 15, the one
    // in the expected message.
    write_text(dir / "bad.json", "[{\"key\": \"a\"},");
    write_text(dir / "object.json", "{\"key\": \"a\"}");
    // Job 1 fails in the ordinary way and keeps its line. The number 5 then ends the program as
    // job 2, counted from 1, so the third job, which names no code file, never gets a line of its
    // own.
    write_text(dir / "element.json", "[{\"key\": \"a\", " + code + "}, 5, {\"key\": \"c\"}]");
    write_text(dir / "key.json", "[{\"key\": 7, " + code + "}]");
    write_text(dir / "empty.json", "[]");
    // A regular file where a parent folder is needed makes the creation of file/out fail.
    write_text(dir / "file", "");
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {{},
         "zyq_xlate: batch mode needs a job file and an output folder (serve mode: "
         "\"--serve\" alone).\n"},
        {{dir / "empty.json"},
         "zyq_xlate: batch mode needs a job file and an output folder "
         "(serve mode: \"--serve\" alone).\n"},
        {{dir / "none.json", dir / "out"},
         "zyq_xlate: IOException: The job file \"" + dir / "none.json" +
             "\" cannot be read: No such file or directory.\n"},
        {{dir / "bad.json", dir / "out"},
         "zyq_xlate: JsonException: The text is not one JSON document: parse error at line 1, "
         "column 15: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal.\n"},
        {{dir / "object.json", dir / "out"},
         "zyq_xlate: FormatException: The job file \"" + dir / "object.json" +
             "\" must hold a JSON array, not an object.\n"},
        {{dir / "empty.json", dir / "file/out"},
         "zyq_xlate: IOException: The output folder \"" + dir / "file/out" +
             "\" cannot be created: Not a directory.\n"},
        {{dir / "element.json", dir / "out"},
         "【红】a：" + TooShort +
             "\nzyq_xlate: job 2: FormatException: A job must be a JSON object, not 5.\n"},
        {{dir / "key.json", dir / "out"},
         "zyq_xlate: job 1: FormatException: The value of \"key\" must be a string, not 7.\n"},
    };
    for (const Case &c : cases) {
        ChildResult r = RunXlate(c.arguments);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(XlateBatch, TulqStackWritesEachFailedJobsTraceBeforeItsLine)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    write_text(dir / "jobs.json",
               "[{\"key\": \"a\", \"code\": \"" + dir / "code.bin" + "\"}, {\"key\": \"b\"}]");
    ChildResult r = RunXlate({dir / "jobs.json", dir / "out"}, {"TULQ_STACK=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "翻译 0 成功，2 失败\n");
    const std::string noCode = "FormatException: The job names no code file (\"code\").";
    // A trace holds the message and goes on with a frame line, while the job's own line ends after
    // the message; what follows TooShort tells the two apart.
    size_t first = r.err.find(TooShort + "\n   at ");
    size_t firstLine = r.err.find("\n【红】a：" + TooShort + "\n");
    size_t second = r.err.find("\n" + noCode + "\n   at ");
    size_t secondLine = r.err.find("\n【红】b：" + noCode + "\n");
    // For a missing text find returns npos, the largest size_t. The chain of strict comparisons
    // rules that out for every position but the last, so only secondLine is compared with npos.
    EXPECT_EQ(first, 0u) << r.err;
    EXPECT_LT(first, firstLine) << r.err;
    EXPECT_LT(firstLine, second) << r.err;
    EXPECT_LT(second, secondLine) << r.err;
    EXPECT_NE(secondLine, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n   at DwakXlate::RunJob\n"), std::string::npos) << r.err;
}
