// The shader translator program: serve mode answers requests line by line, batch mode runs a
// job file; both run every job through one job step.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/Translation/ShaderProgram.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"
#include "app/Json.h"

// Holds no state: every request and every job builds its objects afresh, and nothing of one
// reaches the next except what is on disk. (The SPIR-V generator reuses its record pools from
// job to job, trimmed after each, but they carry nothing of an earlier job.)
class DwakXlate
{
  public:
    class Accessor;

    // Turns a job's guest code, read through accessor, into a program as options ask.
    using ShaderTranslation = Corvane::Graphics::Shader::Translation::ShaderProgram (*)(
        Corvane::Graphics::Shader::IGpuAccessor &accessor,
        const Corvane::Graphics::Shader::Translation::TranslationOptions &options);

    // The program's entry, given its arguments without the program name; returns the exit
    // status. "--serve" alone selects serve mode; any other list batch mode, with the job file
    // and the output folder as the first two arguments. Every job is translated by translation.
    static int Main(const std::vector<std::string> &arguments,
                    ShaderTranslation translation = TranslateShader);

    // The job step: translates job into its two result files inside folder. Returns nothing
    // when both were written, else the error text of the failure; it raises nothing, unless
    // memory runs out so far that not even that text can be composed. With TULQ_STACK set it
    // writes the failure's stack trace to standard error first. Every stage of the job, from the
    // reading of its code to the writing of its files, is charged to one budget of JobLimits.
    static std::optional<std::string> Translate(const Json &job,
                                                const std::filesystem::path &folder,
                                                ShaderTranslation translation = TranslateShader);

    // The largest code file a job may name, and the longest request line served: a request
    // names its code file, so no real one comes near it.
    static constexpr size_t MaxCodeSize = 16 << 20;
    static constexpr size_t MaxRequestSize = MaxCodeSize;
    // The error text of a request line longer than MaxRequestSize.
    static constexpr std::string_view RequestTooLong =
        "FormatException: The request line is longer than 16 MiB.";

    // The environment variables that set the time limit of every job in milliseconds and its
    // memory limit in MiB (the translator's process and its children together), in place of
    // those of TranslationBudget::JobLimits.
    static constexpr const char *TimeLimitVariable = "ZYQ_XLATE_TIME_LIMIT_MS";
    static constexpr const char *MemoryLimitVariable = "ZYQ_XLATE_MEMORY_LIMIT_MB";
    // The limits of every job: TranslationBudget::JobLimits, with the two above read once.
    static Corvane::Graphics::Shader::TranslationBudget::Limits JobLimits();

  private:
    // Decodes the job's guest code at address 0 and translates it into a SPIR-V program, which
    // must pass the validator (ModuleValidator); raises the failure of any step.
    static Corvane::Graphics::Shader::Translation::ShaderProgram
    TranslateShader(Corvane::Graphics::Shader::IGpuAccessor &accessor,
                    const Corvane::Graphics::Shader::Translation::TranslationOptions &options);

    static int Serve(ShaderTranslation translation);
    // Runs one request line; sets replyKey once the job's key was read. Raises on failure.
    static std::optional<std::string> ServeRequest(const std::string &line, std::string &replyKey,
                                                   ShaderTranslation translation);
    static int Batch(const std::string &jobFile, const std::string &folder,
                     ShaderTranslation translation);

    // The steps of Translate, which raise on failure.
    static void RunJob(const Json &job, const std::filesystem::path &folder,
                       ShaderTranslation translation);
    // The job's "key" as the reply key: empty when absent; raises when it is not a string or
    // holds a control character (which would break the reply line).
    static std::string ReadReplyKey(const Json &job);
    // The job's "key": none when absent, else a plain file name.
    static std::optional<std::string> ReadKey(const Json &job);
    // The bytes of the file the job's "code" names.
    static std::vector<uint8_t> ReadCode(const Json &job);
    static Corvane::Graphics::Shader::Translation::TranslationOptions ReadOptions(const Json &job);
};
