// The limits of one translation: instructions and blocks decoded, IR nodes made, and time. A
// job that needs more fails with LimitExceededException naming the limit, so that no guest
// program, however hostile, holds the serve loop for long or takes the machine's memory.
#pragma once

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace Corvane::Graphics::Shader
{

// A budget is the current one of its thread from its construction to its destruction, like
// the IR arena; the decoder, the IR arena, the SPIR-V module builder and the loops whose length
// the guest code decides charge the current budget through the static functions. Without a
// current budget nothing is limited (the translator's own tests and benchmarks).
class TranslationBudget
{
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        uint64_t Instructions; // decoded, over all functions
        uint64_t Blocks;       // decoded, over all functions
        uint64_t IrNodes;      // objects of the IR arenas: operands, operations, blocks, tree nodes
        Clock::duration Time;  // from the budget's construction
    };

    // The limits of every job of the translator program. A program of straight code at the
    // instruction limit (2 MiB of code) translates in about a second and 250 MiB; the node
    // limit keeps any job near 1 GiB, and the time limit answers the runtime within 20 s.
    static constexpr Limits JobLimits = {
        .Instructions = 1 << 18,
        .Blocks = 1 << 17,
        .IrNodes = 1 << 23,
        .Time = std::chrono::seconds(20),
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

    // The time the current budget has left (none when it is spent), or nothing when no budget
    // is current.
    static std::optional<Clock::duration> TimeLeft();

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
    TranslationBudget *previous_;
};

} // namespace Corvane::Graphics::Shader
