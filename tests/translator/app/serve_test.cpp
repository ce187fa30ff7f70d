// The serve protocol of the real translator program, driven through pipes: one reply line per
// non-empty request line, flushed at once, and status 0 at the end of the input.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"

// Translation refuses the 8-byte code files of these tests for want of a graphics header: a job
// that fails so has passed every check before translation.
static const std::string TooShort = "IndexOutOfRangeException: The shader code holds \"8\" bytes, "
                                    "fewer than the 80 bytes of a graphics shader header.";
// Only the fixed start of the reply: the parser's own words follow it, so a test either compares
// this prefix or appends the exact detail it expects.
static const std::string JsonFailure = "JsonException: The text is not one JSON document: ";

// A request for job (a JSON object text) into the folder out.
static std::string RequestLine(const std::string &job, const std::string &out)
{
    // job goes in as raw JSON, while out is wrapped in quotes without escaping, so a path passed
    // here must hold no quote, backslash or control character.
    return "{\"job\": " + job + ", \"out\": \"" + out + "\"}";
}

// A reply is "fail", the key and the message, parted by single blanks. "?" stands for the key
// while none has been accepted, which includes a key that is refused for its type or its
// characters. A job without a key counts as having an empty one, hence the two blanks in "fail  ".
TEST(XlateServe, RequestLevelFailuresAnswerWithTheKeyReadSoFar)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string out = dir / "out";
    // The slash binds tighter than the plus, so the path is joined first and the quotes are then
    // put around the whole of it.
    const std::string code = "\"code\": \"" + dir / "code.bin" + "\"";
    // The cases step through the checks: shape of the request, "job", "out", the key, the output
    // folder, then the job itself. "code.bin/sub" cannot be created because its parent is a
    // regular file. The last case shows that an extra member, "priority", changes nothing in the
    // reply.
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"[1, 2]", "fail ? FormatException: A request must be a JSON object, not an array."},
        {"\"job\"", "fail ? FormatException: A request must be a JSON object, not a string."},
        {"{\"out\": \"" + out + "\"}", "fail ? FormatException: The request has no \"job\"."},
        {"{\"job\": null, \"out\": \"x\"}", "fail ? FormatException: The request has no \"job\"."},
        {"{\"job\": 5}", "fail ? FormatException: The value of \"job\" must be an object, not 5."},
        {"{\"job\": {\"key\": \"k\"}, \"out\": 7}",
         "fail ? FormatException: The value of \"out\" must be a string, not 7."},
        {RequestLine("{\"key\": 3}", out),
         "fail ? FormatException: The value of \"key\" must be a string, not 3."},
        {RequestLine("{\"key\": \"a\\nb\"}", out),
         "fail ? ArgumentException: The job key \"a\\nb\" holds a control character."},
        {RequestLine("{\"key\": \"a\\u0000b\"}", out),
         "fail ? ArgumentException: The job key \"a\\u0000b\" holds a control character."},
        {"{\"job\": {\"key\": \"k\", " + code + "}}",
         "fail k ArgumentException: The request names no output folder (\"out\")."},
        {"{\"job\": {\"key\": \"k\", " + code + "}, \"out\": null}",
         "fail k ArgumentException: The request names no output folder (\"out\")."},
        {RequestLine("{\"key\": \"k\", " + code + "}", dir / "code.bin/sub"),
         "fail k IOException: The output folder \"" + dir / "code.bin/sub" +
             "\" cannot be created: Not a directory."},
        {RequestLine("{\"key\": \"k\", " + code + "}", out), "fail k " + TooShort},
        {RequestLine("{" + code + "}", out), "fail  " + TooShort},
        {"{\"job\": {\"key\": \"k\", " + code + "}, \"out\": \"" + out + "\", \"priority\": 1}",
         "fail k " + TooShort},
    };
    // One child answers all the cases, so each failure must also leave it able to read the next
    // request.
    ServeSession serve;
    for (const Case &c : cases)
        EXPECT_EQ(serve.Request(c.line), c.reply) << c.line;
    ServeSession::End end = serve.Finish();
    EXPECT_EQ(end.status, 0);
    // Finish returns what was written after the last line read; nothing here means that no request
    // got a second reply line.
    EXPECT_EQ(end.output, "");
    EXPECT_EQ(end.err, "");
}

TEST(XlateServe, MalformedJsonIsAnsweredAndTheNextLineStillServed)
{
    ServeSession serve;
    // A line of two blanks is not an empty line: it is parsed, fails and gets a reply. The third
    // text is a complete object with more text after it, and the last is a byte that is not valid
    // UTF-8.
    for (const char *line : {"{\"job\":", "  ", "{\"job\": {}} trailing", "\xFF"}) {
        std::string reply = serve.Request(line);
        // Searching backwards from position 0 can match only at the start, so 0 means that the
        // reply begins with the prefix.
        EXPECT_EQ(reply.rfind("fail ? " + JsonFailure, 0), 0u) << reply;
        EXPECT_EQ(reply.back(), '.') << reply;
    }
    EXPECT_EQ(serve.Request("[]"),
              "fail ? FormatException: A request must be a JSON object, not an array.");
    EXPECT_EQ(serve.Finish().status, 0);
}

TEST(XlateServe, EmptyLinesGetNoReplyAndEveryLineEndCounts)
{
    // LF, CR and CRLF each end one line; the empty lines between them are skipped.
    ServeSession serve;
    // Split up, this is two empty lines, [1] with CRLF, an empty CRLF line, [2] with CR, [3] with
    // LF, two empty CR lines and [4] with LF: four requests, so four replies.
    serve.Send("\n\n[1]\r\n\r\n[2]\r[3]\n\r\r[4]\n");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(serve.ReadLine(),
                  "fail ? FormatException: A request must be a JSON object, not an array.");
    // A line ended by a carriage return alone is answered without waiting for another byte.
    serve.Send("[5]\r");
    EXPECT_EQ(serve.ReadLine(),
              "fail ? FormatException: A request must be a JSON object, not an array.");
    // The leading line feed completes the CRLF begun by the carriage return sent before. It must
    // not produce a reply of its own, or the next ReadLine would fall out of step.
    serve.Send("\n{}\n");
    EXPECT_EQ(serve.ReadLine(), "fail ? FormatException: The request has no \"job\".");
    ServeSession::End end = serve.Finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.output, "");
}

TEST(XlateServe, ALineLongerThanTheCapIsAnsweredAndTheNextLineStillServed)
{
    // An array padded with blanks to the cap is still read and parsed; one byte more is not.
    const auto padded = [](size_t length) {
        std::string line = "[1";
        // One place is kept for the closing bracket: for length 5 the text becomes "[1" and two
        // blanks, then "]", five bytes in all.
        line.resize(length - 1, ' ');
        return line + "]";
    };
    const std::string notAnObject =
        "fail ? FormatException: A request must be a JSON object, not an array.";
    ServeSession serve;
    // Request adds the line feed itself, so the cap counts the bytes of the line without its end.
    EXPECT_EQ(serve.Request(padded(DwakXlate::MaxRequestSize)), notAnObject);
    EXPECT_EQ(serve.Request(padded(DwakXlate::MaxRequestSize + 1)),
              "fail ? FormatException: The request line is longer than 16 MiB.");
    // The rest of an overlong line has to be dropped up to and including its CRLF; otherwise the
    // leftover blanks would be taken for a request before [2].
    serve.Send(padded(DwakXlate::MaxRequestSize + 4096) + "\r\n[2]\n");
    EXPECT_EQ(serve.ReadLine(), "fail ? FormatException: The request line is longer than 16 MiB.");
    EXPECT_EQ(serve.ReadLine(), notAnObject);
    ServeSession::End end = serve.Finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.output, "");
}

TEST(XlateServe, LastLineWithoutLineEndIsServedBeforeTheEnd)
{
    ServeSession serve;
    serve.Send("[1]");
    // Without a line end the child cannot know that the request is complete until its input
    // closes, so the reply is collected here rather than with ReadLine. It keeps its line feed,
    // which only ReadLine strips.
    ServeSession::End end = serve.Finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.output,
              "fail ? FormatException: A request must be a JSON object, not an array.\n");
}

TEST(XlateServe, EndOfInputAtOnceEndsWithStatusZero)
{
    ServeSession serve;
    ServeSession::End end = serve.Finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.output, "");
    EXPECT_EQ(end.err, "");
}

TEST(XlateServe, OutputFolderIsCreatedWithItsParentsBeforeTheJobRuns)
{
    TempDir dir;
    // Neither "a" nor "a/b" exists yet, so creating just the last folder would fail.
    const std::string out = dir / "a/b/c";
    ServeSession serve;
    // The job has no "code" and fails, yet the folder must exist afterwards: it is made before the
    // job is looked at that far, and the failed job leaves no file in it.
    EXPECT_EQ(serve.Request(RequestLine("{\"key\": \"k\"}", out)),
              "fail k FormatException: The job names no code file (\"code\").");
    EXPECT_TRUE(std::filesystem::is_directory(out));
    EXPECT_TRUE(std::filesystem::is_empty(out));
    // An existing folder is fine.
    EXPECT_EQ(serve.Request(RequestLine("{\"key\": \"k\"}", out)),
              "fail k FormatException: The job names no code file (\"code\").");
    EXPECT_EQ(serve.Finish().status, 0);
}

TEST(XlateServe, SingleArgumentServeOnly)
{
    // "--serve" with a second argument is batch mode with "--serve" as the job file.
    TempDir dir;
    // The expected message relies on there being no file called "--serve" in the working directory
    // of the test.
    ChildResult r = RunXlate({"--serve", dir / "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zyq_xlate: IOException: The job file \"--serve\" cannot be read: No such "
                     "file or directory.\n");
}

TEST(XlateServe, StackTracesOfFailedJobsOnlyWithTulqStack)
{
    TempDir dir;
    write_text(dir / "code.bin", "12345678");
    const std::string job =
        RequestLine("{\"key\": \"k\", \"code\": \"" + dir / "code.bin" + "\"}", dir / "out");
    for (bool wanted : {false, true}) {
        ServeSession serve(wanted ? std::vector<std::string>{"TULQ_STACK="}
                                  : std::vector<std::string>{});
        EXPECT_EQ(serve.Request("{\"job\": 1}"),
                  "fail ? FormatException: The value of \"job\" must be an object, not 1.");
        // The text is a single brace, so the parser meets the end of the input at column 2. The
        // detail is the JSON library's wording and has to follow it if that changes.
        EXPECT_EQ(serve.Request("{"), "fail ? " + JsonFailure +
                                          "parse error at line 1, column 2: syntax error while "
                                          "parsing object key - unexpected end of input; "
                                          "expected string literal.");
        // Request-level failures print nothing; the job step prints the job's trace.
        ServeSession::End quiet = serve.Finish();
        EXPECT_EQ(quiet.err, "");

        // A second session is needed because standard error is read only in Finish, which also
        // closes the input and waits for the child to end.
        ServeSession again(wanted ? std::vector<std::string>{"TULQ_STACK=1"}
                                  : std::vector<std::string>{});
        // The reply is the same in both passes: a trace goes to standard error and never into the
        // protocol's output.
        EXPECT_EQ(again.Request(job), "fail k " + TooShort);
        ServeSession::End end = again.Finish();
        EXPECT_EQ(end.status, 0);
        if (!wanted) {
            EXPECT_EQ(end.err, "");
            continue;
        }
        // The trace opens with the same message as the reply, followed directly by its first
        // frame.
        EXPECT_EQ(end.err.rfind(TooShort + "\n   at ", 0), 0u) << end.err;
        // The line feeds on both sides make this a whole frame line; the other frames are left
        // open.
        EXPECT_NE(end.err.find("\n   at DwakXlate::Translate\n"), std::string::npos) << end.err;
    }
}
