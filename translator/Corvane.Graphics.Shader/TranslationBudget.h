// The limits of one job: instructions and blocks decoded, IR nodes made, time, and memory. A
// job that needs more fails with LimitExceededException naming the limit, and for time and
// memory the stage it was in, so that no guest program, however hostile, holds the serve loop
// for long or takes the machine's memory.
#pragma once

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Corvane::Graphics::Shader
{

// A budget is the current one of its thread from its construction to its destruction, like
// the IR arena. Every stage of a job charges it: the decoder, the IR arena, the SPIR-V
// generator and module builder (while they build and while they write the module) and the
// loops whose length the guest code decides charge it through the static functions; the module
// check gives its child what the budget has left. Without a current budget nothing is limited
// (the translator's own tests and benchmarks).
class TranslationBudget
{
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        uint64_t Instructions; // decoded, over all functions
        uint64_t Blocks;       // decoded, over all functions
        uint64_t IrNodes;      // objects of the IR arenas: operands, operations, blocks, tree nodes
        Clock::duration Time;  // from the budget's construction
        // Bytes the translator's process and the module check's child may hold together.
        uint64_t Memory;
    };

    // The limits of every job of the translator program. A program of straight code at the
    // instruction limit (2 MiB of code) translates in about a second and 250 MiB; the node
    // limit keeps the translation near 1 GiB, the module check gets what is left of the memory
    // limit, and the time limit answers the runtime within 20 s.
    static constexpr Limits JobLimits = {
        .Instructions = 1 << 18,
        .Blocks = 1 << 17,
        .IrNodes = 1 << 23,
        .Time = std::chrono::seconds(20),
        .Memory = uint64_t{1536} << 20,
    };

    // The stages of a job, in order; failures of time and memory name the one the job was in.
    enum class Stage {
        ReadingTheJob,
        Decoding,
        Translation,
        Structuring,
        SpirvGeneration,
        ModuleWriting,
        ModuleCheck,
        ResultFiles,
    };

    explicit TranslationBudget(const Limits &limits);
    ~TranslationBudget();
    TranslationBudget(const TranslationBudget &) = delete;
    TranslationBudget &operator=(const TranslationBudget &) = delete;

    // Each counts one against the current budget and raises LimitExceededException when that
    // passes its limit.
    static void ChargeInstruction();
    static void ChargeBlock();
    static void ChargeIrNode();
    // One step of a loop whose length the guest code decides: now and then the clock is read,
    // and LimitExceededException raised when the time is up.
    static void Step()
    {
        if (current_ != nullptr && --current_->stepsToClock_ == 0)
            current_->CheckTime();
    }
    // Makes stage the current budget's stage, after raising LimitExceededException when the
    // time is up already.
    static void Enter(Stage stage);

    // The time the current budget has left (none when it is spent), or nothing when no budget
    // is current.
    static std::optional<Clock::duration> TimeLeft();
    // The current budget's memory limit, or nothing when no budget is current.
    static std::optional<uint64_t> MemoryLimit();
    // Raise LimitExceededException for the current budget's time or memory limit, naming its
    // stage; for a stage that ran out in a child process (the module check). Without a current
    // budget they name no limit.
    [[noreturn]] static void TimeExceeded();
    [[noreturn]] static void MemoryExceeded(uint64_t bytesLeft);

    // The name of a stage in the failures, such as "the module check".
    static std::string_view StageName(Stage stage);
    // A duration as the failures write it: whole seconds as "20 s", else "250 ms".
    static std::string DurationText(Clock::duration duration);

  private:
    // Steps between two readings of the clock: a few microseconds of work.
    static constexpr uint32_t StepsPerClockReading = 1024;

    void CheckTime();
    [[noreturn]] static void Exceeded(uint64_t limit, std::string_view what);

    static thread_local TranslationBudget *current_;

    Limits limits_;
    Clock::time_point deadline_;
    uint64_t instructions_ = 0;
    uint64_t blocks_ = 0;
    uint64_t irNodes_ = 0;
    uint32_t stepsToClock_ = StepsPerClockReading;
    Stage stage_ = Stage::ReadingTheJob;
    TranslationBudget *previous_;
};

} // namespace Corvane::Graphics::Shader
