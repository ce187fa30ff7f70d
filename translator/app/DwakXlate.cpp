// The two modes of the program: the serve loop and batch mode.
#include "app/DwakXlate.h"

#include <stdio.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "app/FailureText.h"
#include "app/Files.h"
#include "app/InputLines.h"

using namespace Corvane::Graphics::Shader;

int DwakXlate::Main(const std::vector<std::string> &arguments, ShaderTranslation translation)
{
    // The flag counts only when it stands alone: "--serve out" falls through and takes "--serve"
    // as the name of the job file.
    if (arguments.size() == 1 && arguments[0] == "--serve")
        return Serve(translation);
    // Arguments after the second are ignored.
    if (arguments.size() < 2) {
        fputs("zyq_xlate: batch mode needs a job file and an output folder (serve mode: "
              "\"--serve\" alone).\n",
              stderr);
        return 2;
    }
    return Batch(arguments[0], arguments[1], translation);
}

// "ok " and the key, or "fail ", the key, a blank and the error text; flushed at once, since
// the peer waits for it before it sends the next request.
static void WriteReply(const std::string &key, const std::optional<std::string_view> &error)
{
    fputs(error ? "fail " : "ok ", stdout);
    fwrite(key.data(), 1, key.size(), stdout);
    if (error) {
        fputc(' ', stdout);
        fwrite(error->data(), 1, error->size(), stdout);
    }
    fputc('\n', stdout);
    fflush(stdout);
}

// Answers each non-empty line with one reply line, in the order read. A failed request gets its
// reply and the loop goes on; status 0 comes once the input ends.
int DwakXlate::Serve(ShaderTranslation translation)
{
    InputLines lines(stdin, MaxRequestSize);
    std::string line;
    for (InputLines::Read read; (read = lines.Next(line)) != InputLines::Read::End;) {
        if (read == InputLines::Read::TooLong) {
            // Nothing of the line was kept, so its key is unknown and "?" stands for it.
            WriteReply("?", RequestTooLong);
            continue;
        }
        if (line.empty())
            continue;
        // Stays "?" until ServeRequest has read the key, so text that is not JSON is answered with
        // "fail ? " and the error.
        std::string key = "?";
        std::optional<std::string> error;
        try {
            error = ServeRequest(line, key, translation);
        } catch (...) {
            // Composing the text allocates and may itself raise when memory is short. The constant
            // needs no composing, so the peer still gets its reply.
            try {
                error = FailureText::Of(std::current_exception());
            } catch (...) {
                WriteReply(key, FailureText::OutOfMemory);
                continue;
            }
        }
        WriteReply(key, error);
    }
    return 0;
}

std::optional<std::string> DwakXlate::ServeRequest(const std::string &line, std::string &replyKey,
                                                   ShaderTranslation translation)
{
    Json request = JsonDocument::Parse(line);
    if (!request.is_object())
        throw FormatException("A request must be a JSON object, not " +
                              JsonValue::Describe(request) + ".");
    const Json *job = JsonValue::Find(request, "job");
    if (!job)
        throw FormatException("The request has no \"job\".");
    if (!job->is_object())
        throw FormatException("The value of \"job\" must be an object, not " +
                              JsonValue::Describe(*job) + ".");
    const Json *out = JsonValue::Find(request, "out");
    // A null "out" counts as absent. One that is not a string raises here, before the key is
    // known, and is answered with "?"; an absent one is refused only after the key was read, so
    // that reply names the job.
    const std::string *folder = out ? &JsonValue::String(*out, "out") : nullptr;
    replyKey = ReadReplyKey(*job);
    if (!folder)
        throw ArgumentException("The request names no output folder (\"out\").");
    Files::CreateFolders(*folder);
    return Translate(*job, *folder, translation);
}

// The key text of a failed job's standard error line: empty without a key. Raises when the key
// is not a string.
static std::string BatchKeyText(const Json &job)
{
    const Json *key = JsonValue::Find(job, "key");
    return key ? JsonValue::String(*key, "key") : std::string();
}

// Returns 0 when no job failed, 1 when some did and 2 when the run broke off. A failure that
// Translate returns is counted and the next job runs; anything raised here ends the run without
// the summary line.
int DwakXlate::Batch(const std::string &jobFile, const std::string &folder,
                     ShaderTranslation translation)
{
    size_t succeeded = 0, failed = 0, index = 0;
    try {
        Json jobs = JsonDocument::Parse(Files::ReadWholeFile(jobFile, "job file"));
        if (!jobs.is_array())
            throw FormatException("The job file " + TranslatorException::Quote(jobFile) +
                                  " must hold a JSON array, not " + JsonValue::Describe(jobs) +
                                  ".");
        Files::CreateFolders(folder);
        for (const Json &job : jobs) {
            // Counted before the check, so 0 below means that no job was reached. With 5 as the
            // third element the message reads "job 3: FormatException: A job must be a JSON
            // object, not 5."
            index++;
            if (!job.is_object())
                throw FormatException("A job must be a JSON object, not " +
                                      JsonValue::Describe(job) + ".");
            std::optional<std::string> error = Translate(job, folder, translation);
            if (!error) {
                succeeded++;
                continue;
            }
            failed++;
            fprintf(stderr, "【红】%s：%s\n", BatchKeyText(job).c_str(), error->c_str());
        }
    } catch (...) {
        std::string where = index ? "job " + std::to_string(index) + ": " : "";
        fprintf(stderr, "zyq_xlate: %s%s\n", where.c_str(),
                FailureText::Of(std::current_exception()).c_str());
        return 2;
    }
    printf("翻译 %zu 成功，%zu 失败\n", succeeded, failed);
    return failed ? 1 : 0;
}
