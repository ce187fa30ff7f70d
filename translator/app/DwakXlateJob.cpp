// The job step: one job object in, two result files out.
#include <stdlib.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"
#include "app/Accessor.h"
#include "app/FailureText.h"
#include "app/Files.h"
#include "app/JobReport.h"
#include "app/ModuleValidator.h"
#include "app/ResultFiles.h"

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;

// The code file holds the program from its first byte: graphics programs begin with their
// header.
ShaderProgram DwakXlate::TranslateShader(IGpuAccessor &accessor, const TranslationOptions &options)
{
    ShaderProgram program = Translator::DecodeShader(0, accessor, options).Translate(false);
    // Checked before anything is written: a module that fails raises here, and RunJob does not get
    // to its result files.
    ModuleValidator::Check(program.BinaryCode());
    return program;
}

std::optional<std::string> DwakXlate::Translate(const Json &job,
                                                const std::filesystem::path &folder,
                                                ShaderTranslation translation)
{
    try {
        RunJob(job, folder, translation);
        return std::nullopt;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        if (StackTrace::Wanted())
            FailureText::WriteStackTrace(failure, stderr);
        return FailureText::Of(failure);
    }
}

void DwakXlate::RunJob(const Json &job, const std::filesystem::path &folder,
                       ShaderTranslation translation)
{
    // Declared first, so it is in place before the code is read and is destroyed last, after the
    // files are written.
    const TranslationBudget budget(JobLimits());
    std::optional<std::string> key = ReadKey(job);
    Accessor accessor(ReadCode(job), job);
    TranslationOptions options = ReadOptions(job);
    ShaderProgram program = translation(accessor, options);
    TranslationBudget::Enter(TranslationBudget::Stage::ResultFiles);
    // The report is composed in full before Write is called, so a failure in building it leaves
    // neither result file written.
    std::string report = JsonDocument::Write(
        JobReport::Build(job, accessor, program.Info(), program.LostInstructions()));
    // ReadKey refuses an empty key, so an empty name here can only mean that the job has none.
    ResultFiles::Write(folder, key.value_or(""), program.BinaryCode(), report);
}

// A whole number from the environment variable, or nothing when it is not set to one.
static std::optional<uint64_t> EnvironmentNumber(const char *name)
{
    const char *text = getenv(name);
    // strtoull would skip leading blanks and take a sign, turning "-1" into the largest value, so
    // the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9')
        return std::nullopt;
    char *end;
    const unsigned long long value = strtoull(text, &end, 10);
    // Text after the digits voids the whole value: "500ms" is not read as 500.
    if (*end != '\0')
        return std::nullopt;
    return value;
}

TranslationBudget::Limits DwakXlate::JobLimits()
{
    static const TranslationBudget::Limits limits = [] {
        // Starts from the built-in limits, so a variable that is unset or not a number leaves its
        // own limit as it was.
        TranslationBudget::Limits read = TranslationBudget::JobLimits;
        if (std::optional<uint64_t> milliseconds = EnvironmentNumber(TimeLimitVariable))
            read.Time = std::chrono::milliseconds(*milliseconds);
        // MiB to bytes: 512 becomes 512 << 20 = 536870912.
        if (std::optional<uint64_t> mebibytes = EnvironmentNumber(MemoryLimitVariable))
            read.Memory = *mebibytes << 20;
        return read;
    }();
    return limits;
}

static bool HasControlCharacter(std::string_view text)
{
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // and pass for control characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

std::string DwakXlate::ReadReplyKey(const Json &job)
{
    const Json *value = JsonValue::Find(job, "key");
    if (!value)
        return "";
    const std::string &key = JsonValue::String(*value, "key");
    if (HasControlCharacter(key))
        throw ArgumentException("The job key " + TranslatorException::Quote(key) +
                                " holds a control character.");
    return key;
}

std::optional<std::string> DwakXlate::ReadKey(const Json &job)
{
    // ReadReplyKey returns an empty text for an absent key and for an empty one alike. This test
    // tells them apart, so that only the second is refused below.
    if (!JsonValue::Find(job, "key"))
        return std::nullopt;
    std::string key = ReadReplyKey(job);
    const char *fault = key.empty()                          ? "it is empty"
                        : key.find('/') != std::string::npos ? "it holds a \"/\""
                        : key == ".."                        ? "it is \"..\""
                                                             : nullptr;
    if (fault)
        throw ArgumentException("The job key " + TranslatorException::Quote(key) +
                                " is not a plain file name: " + fault + ".");
    return key;
}

std::vector<uint8_t> DwakXlate::ReadCode(const Json &job)
{
    const Json *code = JsonValue::Find(job, "code");
    if (!code)
        throw FormatException("The job names no code file (\"code\").");
    // A file of exactly 16 << 20 = 16777216 bytes is accepted, one byte more is refused.
    return Files::ReadRegularFile(JsonValue::String(*code, "code"), MaxCodeSize, "code file");
}

TranslationOptions DwakXlate::ReadOptions(const Json &job)
{
    // Debug mode is on unless the job says false; an absent or null "debug" leaves it on.
    TranslationFlags flags = TranslationFlags::DebugMode;
    if (const Json *debug = JsonValue::Find(job, "debug");
        debug && !JsonValue::Boolean(*debug, "debug"))
        flags = TranslationFlags::None;
    // Only "cs" adds the flag. Any other string is accepted without effect, while a value that is
    // not a string raises.
    if (const Json *stage = JsonValue::Find(job, "stage");
        stage && JsonValue::String(*stage, "stage") == "cs")
        flags |= TranslationFlags::Compute;
    return {TargetLanguage::Spirv, TargetGraphicsApi::Vulkan, flags};
}
