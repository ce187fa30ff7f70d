#include "app/ModuleValidator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>

#include <spirv-tools/libspirv.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

extern char **environ;

using Corvane::Graphics::Shader::InvalidModuleException;
using Corvane::Graphics::Shader::LimitExceededException;
using Corvane::Graphics::Shader::TranslationBudget;

namespace
{

constexpr uint32_t OpLabel = 248;
// The child's exit status when its memory ran out.
constexpr int OutOfMemoryStatus = 3;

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

// The module check program beside the running one.
std::string &ChildProgram()
{
    static std::string program = [] {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        return self.substr(0, self.rfind('/') + 1) + ModuleValidator::ChildProgramName;
    }();
    return program;
}

// A file descriptor, closed when it goes.
class Descriptor
{
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int Get() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

[[noreturn]] void CannotCheck(const char *what)
{
    throw InvalidModuleException(std::string("The module cannot be validated: ") + what + " (" +
                                 strerror(errno) + ").");
}

bool WriteAll(int fd, const void *data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, static_cast<const char *>(data) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The module in a file of memory of its own, read from its start: the child's standard input.
int ModuleFile(std::span<const uint8_t> module)
{
    const int fd = memfd_create("zyq-module", MFD_CLOEXEC);
    if (fd < 0)
        CannotCheck("no memory file");
    if (!WriteAll(fd, module.data(), module.size())) {
        close(fd);
        CannotCheck("the module cannot be written to its memory file");
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A field of /proc/self/status in bytes, such as "VmRSS".
uint64_t StatusBytes(std::string_view field)
{
    FILE *status = fopen("/proc/self/status", "re");
    uint64_t kilobytes = 0;
    char line[256];
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, field.data(), field.size()) == 0 && line[field.size()] == ':') {
            kilobytes = strtoull(line + field.size() + 1, nullptr, 10);
            break;
        }
    if (status)
        fclose(status);
    return kilobytes << 10;
}

// What the translator's process leaves the child of the job's memory limit.
uint64_t MemoryLeft(uint64_t limit)
{
    const uint64_t resident = StatusBytes("VmRSS");
    return limit > resident ? limit - resident : 0;
}

// The environment of the child: this process's. AddressSanitizer maps its shadow memory first
// thing, which no limit of the address space leaves room for, so under it the sanitizer's own
// limit stands in for the child's limits: past it (resident memory, read now and then) every
// allocation fails.
std::vector<std::string> ChildEnvironment([[maybe_unused]] uint64_t memoryLimit)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; entry++)
        environment.emplace_back(*entry);
#if defined(__SANITIZE_ADDRESS__)
    const char *options = getenv("ASAN_OPTIONS");
    environment.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") +
                          ":allocator_may_return_null=1:soft_rss_limit_mb=" +
                          std::to_string(std::max<uint64_t>(memoryLimit >> 20, 1)));
#endif
    return environment;
}

// Starts the child on moduleFile (its standard input) and verdict (its standard output).
pid_t StartChild(int moduleFile, int verdict, uint64_t memoryLimit)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, moduleFile, 0);
    posix_spawn_file_actions_adddup2(&actions, verdict, 1);
    // Whatever the validator's allocator says when the memory runs out is no reply line.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string limit = std::to_string(memoryLimit);
    const std::string &program = ChildProgram();
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(limit.c_str()),
                    nullptr};
    std::vector<std::string> environment = ChildEnvironment(memoryLimit);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        CannotCheck("no process");
    }
    return child;
}

// Reads the child's verdict until it closes its end; false when the job's time ran out first.
bool ReadVerdict(int fd, std::string &verdict)
{
    const auto deadline = TranslationBudget::Clock::now() + TranslationBudget::TimeLeft().value();
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - TranslationBudget::Clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd ready = {fd, POLLIN, 0};
        const int count = poll(&ready, 1, static_cast<int>(left.count()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            verdict.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return true;
    }
}

// The limits of the child's own process: at most memoryLimit bytes of data in all, and of the
// address space no more than that beyond what the program's image took at its start.
#if defined(__SANITIZE_ADDRESS__)
uint64_t sanitizedLimit;
#endif

void LimitChild([[maybe_unused]] uint64_t memoryLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer ends the process as it ends it for a fault it finds; past the limit that is
    // the memory running out.
    sanitizedLimit = memoryLimit;
    __sanitizer_set_death_callback(+[] {
        // Resident pages from /proc/self/statm, read without allocating: the allocator is spent.
        char text[128] = {};
        const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, text, sizeof text - 1) <= 0)
            return;
        const char *resident = strchr(text, ' ');
        if (resident && strtoull(resident, nullptr, 10) * getpagesize() >= sanitizedLimit)
            _exit(OutOfMemoryStatus);
    });
#else
    const uint64_t image = StatusBytes("VmSize") - StatusBytes("VmData");
    const struct rlimit data = {memoryLimit, memoryLimit};
    const struct rlimit space = {image + memoryLimit, image + memoryLimit};
    setrlimit(RLIMIT_DATA, &data);
    setrlimit(RLIMIT_AS, &space);
#endif
}

std::vector<uint32_t> WordsOf(std::span<const uint8_t> module)
{
    // The host is little-endian like SPIR-V's byte order here.
    std::vector<uint32_t> words(module.size() / 4);
    if (!module.empty())
        memcpy(words.data(), module.data(), words.size() * 4);
    return words;
}

} // namespace

void ModuleValidator::Check(std::span<const uint8_t> module)
{
    TranslationBudget::Enter(TranslationBudget::Stage::ModuleCheck);
    if (module.size() % 4 != 0)
        throw InvalidModuleException("The SPIR-V module of " + std::to_string(module.size()) +
                                     " bytes is not made of whole words.");
    const std::optional<TranslationBudget::Clock::duration> timeLeft =
        TranslationBudget::TimeLeft();
    if (timeLeft && module.size() > MaxModuleSize)
        throw LimitExceededException(
            "The SPIR-V module of " + std::to_string(module.size()) + " bytes is larger than the " +
            std::to_string(MaxModuleSize >> 20) + " MiB that a job may check.");
    const std::vector<uint32_t> words = WordsOf(module);
    std::optional<std::string> refusal;
    if (!timeLeft || (*timeLeft >= SmallModuleTime && BlockCount(words) <= SmallModuleBlocks))
        refusal = Refusal(words);
    else
        refusal = RefusalInChild(module);
    if (refusal)
        throw InvalidModuleException(*refusal);
}

void ModuleValidator::SetChildProgram(std::string path)
{
    ChildProgram() = std::move(path);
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

// The child is a new process of a program of its own rather than a copy of this one, so that its
// memory is its own alone: a copy would share the pages of this process and reuse the free
// memory its allocator holds, which no limit of the child could count. For the same reason the
// program keeps the C library's allocator, whose every allocation the limits count (mimalloc,
// which serves the translator program, maps an arena of a gigabyte at its start).
std::optional<std::string> ModuleValidator::RefusalInChild(std::span<const uint8_t> module)
{
    const uint64_t memoryLeft = MemoryLeft(TranslationBudget::MemoryLimit().value());
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        CannotCheck("no pipe");
    Descriptor verdictEnd(ends[0]), childEnd(ends[1]);
    pid_t child;
    {
        const Descriptor moduleFile(ModuleFile(module));
        child = StartChild(moduleFile.Get(), childEnd.Get(), memoryLeft);
    }
    childEnd.Close();
    std::string verdict;
    const bool ended = ReadVerdict(verdictEnd.Get(), verdict);
    if (!ended)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended)
        TranslationBudget::TimeExceeded();
    // An allocation that fails ends the child with its status; a stack that cannot grow past the
    // limit ends it with a fault.
    if ((WIFEXITED(status) && WEXITSTATUS(status) == OutOfMemoryStatus) ||
        (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS)))
        TranslationBudget::MemoryExceeded(memoryLeft);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || verdict.empty())
        throw InvalidModuleException(
            "The validator ended without a verdict on the SPIR-V module (" +
            std::string(WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "status " + std::to_string(WEXITSTATUS(status))) +
            ").");
    if (verdict == "+")
        return std::nullopt;
    return verdict.substr(1);
}

int ModuleValidator::ChildMain(std::string_view memoryLimit)
{
    // Memory that runs out ends the child with its own status, wherever the validator asks.
    std::set_new_handler([] { _exit(OutOfMemoryStatus); });
    LimitChild(strtoull(std::string(memoryLimit).c_str(), nullptr, 10));
    std::vector<uint8_t> module;
    char buffer[1 << 16];
    for (ssize_t n; (n = read(0, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        module.insert(module.end(), buffer, buffer + n);
    }
    // "+" for a valid module, else "!" and the message.
    const std::optional<std::string> refusal = Refusal(WordsOf(module));
    const std::string verdict = refusal ? "!" + *refusal : "+";
    return WriteAll(1, verdict.data(), verdict.size()) ? 0 : 1;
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
