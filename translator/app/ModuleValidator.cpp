#include "app/ModuleValidator.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <spirv-tools/libspirv.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

using Corvane::Graphics::Shader::InvalidModuleException;
using Corvane::Graphics::Shader::LimitExceededException;
using Corvane::Graphics::Shader::TranslationBudget;

namespace
{

constexpr uint32_t OpLabel = 248;

// The validator's context and options, made once: the context holds the grammar tables. A module
// is first checked without friendly names, which spares the validator a pass that names every id
// for its messages; only a refused module is checked again with them, for a message that names
// what it refuses as spirv-val does.
struct Validator {
    Validator()
        : context(spvContextCreate(SPV_ENV_VULKAN_1_1)), quick(spvValidatorOptionsCreate()),
          named(spvValidatorOptionsCreate())
    {
        spvValidatorOptionsSetFriendlyNames(quick, false);
    }
    ~Validator()
    {
        spvValidatorOptionsDestroy(named);
        spvValidatorOptionsDestroy(quick);
        spvContextDestroy(context);
    }
    Validator(const Validator &) = delete;
    Validator &operator=(const Validator &) = delete;

    spv_context context;
    spv_validator_options quick;
    spv_validator_options named;
};

const Validator &TheValidator()
{
    static const Validator validator;
    return validator;
}

struct DiagnosticDeleter {
    void operator()(spv_diagnostic diagnostic) const { spvDiagnosticDestroy(diagnostic); }
};
using Diagnostic = std::unique_ptr<spv_diagnostic_t, DiagnosticDeleter>;

// The validator's verdict on binary under options; diagnostic holds its message, if any.
spv_result_t Validate(spv_const_validator_options options, spv_const_binary_t binary,
                      Diagnostic &diagnostic)
{
    spv_diagnostic raw = nullptr;
    const spv_result_t result =
        spvValidateWithOptions(TheValidator().context, options, &binary, &raw);
    diagnostic.reset(raw);
    return result;
}

// A pipe's two ends, closed when they go.
struct Pipe {
    Pipe()
    {
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw InvalidModuleException(std::string("The module cannot be validated: no pipe (") +
                                         strerror(errno) + ").");
    }
    ~Pipe()
    {
        for (int &end : ends)
            Close(end);
    }
    static void Close(int &end)
    {
        if (end >= 0)
            close(end);
        end = -1;
    }
    int ends[2] = {-1, -1};
};

void WriteAll(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

void ModuleValidator::Check(std::span<const uint8_t> module)
{
    if (module.size() % 4 != 0)
        throw InvalidModuleException("The SPIR-V module of " + std::to_string(module.size()) +
                                     " bytes is not made of whole words.");
    // The module's words, as the validator takes them (the host is little-endian like SPIR-V's
    // byte order here).
    std::vector<uint32_t> words(module.size() / 4);
    if (!module.empty())
        memcpy(words.data(), module.data(), module.size());
    const std::optional<TranslationBudget::Clock::duration> timeLeft =
        TranslationBudget::TimeLeft();
    std::optional<std::string> refusal;
    if (!timeLeft || BlockCount(words) <= SmallModuleBlocks)
        refusal = Refusal(words);
    else
        refusal = RefusalInChild(words, std::chrono::duration<double>(*timeLeft).count());
    if (refusal)
        throw InvalidModuleException(*refusal);
}

std::optional<std::string> ModuleValidator::Refusal(const std::vector<uint32_t> &words)
{
    const Validator &validator = TheValidator();
    spv_const_binary_t binary = {words.data(), words.size()};
    Diagnostic diagnostic;
    if (Validate(validator.quick, binary, diagnostic) == SPV_SUCCESS)
        return std::nullopt;
    const spv_result_t result = Validate(validator.named, binary, diagnostic);
    if (result == SPV_SUCCESS)
        return std::nullopt;
    if (diagnostic && diagnostic->error)
        return "The SPIR-V module fails validation at instruction " +
               std::to_string(diagnostic->position.index) + ": " + diagnostic->error;
    return "The SPIR-V module fails validation (SPIRV-Tools result " +
           std::to_string(static_cast<int>(result)) + ").";
}

// The child shares the parent's pages until either writes them, so the parent first gives the
// memory of its translation back: forking copies the page tables of all that is mapped.
std::optional<std::string> ModuleValidator::RefusalInChild(const std::vector<uint32_t> &words,
                                                           double seconds)
{
    malloc_trim(0);
    Pipe channel;
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        throw InvalidModuleException(std::string("The module cannot be validated: no process (") +
                                     strerror(errno) + ").");
    if (child == 0) {
        // Only the verdict leaves the child: "" for a valid module, else the message.
        const std::optional<std::string> refusal = Refusal(words);
        WriteAll(channel.ends[1], refusal ? "!" + *refusal : "");
        _exit(0);
    }
    Pipe::Close(channel.ends[1]);
    std::string verdict;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd fd = {channel.ends[0], POLLIN, 0};
        const int ready = left.count() <= 0 ? 0 : poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            throw LimitExceededException(
                "The validation of the SPIR-V module takes longer than the time limit of a job.");
        }
        char buffer[4096];
        const ssize_t n = read(channel.ends[0], buffer, sizeof buffer);
        if (n > 0)
            verdict.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw InvalidModuleException("The validator ended without a verdict on the SPIR-V module.");
    if (verdict.empty())
        return std::nullopt;
    return verdict.substr(1);
}

size_t ModuleValidator::BlockCount(const std::vector<uint32_t> &words)
{
    size_t blocks = 0;
    // Behind the five header words, each instruction gives its word count in its first word.
    for (size_t at = 5; at < words.size();) {
        const uint32_t count = words[at] >> 16;
        blocks += (words[at] & 0xFFFF) == OpLabel;
        at += count == 0 ? 1 : count;
    }
    return blocks;
}
