/*
 * Keeps a per-thread pointer to the budget in force and raises LimitExceededException once a job
 * passes one of its limits. Instructions, blocks and nodes are counted as they are charged, while
 * time is compared with a deadline fixed at construction. Memory is not measured here: the limit
 * is only handed out, and a caller that finds it exhausted reports that through MemoryExceeded.
 * The stage set by Enter serves only the wording of the time and memory failures.
 */
#include "Corvane.Graphics.Shader/TranslationBudget.h"

#include <algorithm>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader
{

thread_local TranslationBudget *TranslationBudget::current_ = nullptr;

// previous_ takes the old pointer before the body replaces it. Budgets may therefore nest, with
// charges going to the innermost alone, and must be destroyed on the same thread in reverse order
// of construction.
TranslationBudget::TranslationBudget(const Limits &limits)
    : limits_(limits), deadline_(Clock::now() + limits.Time), previous_(current_)
{
    current_ = this;
}

TranslationBudget::~TranslationBudget()
{
    current_ = previous_;
}

void TranslationBudget::ChargeInstruction()
{
    // The count is raised before the comparison, so a job may use exactly its limit: with 262144
    // allowed, instruction 262145 raises.
    if (current_ != nullptr && ++current_->instructions_ > current_->limits_.Instructions)
        Exceeded(current_->limits_.Instructions, "decoded instructions");
    Step();
}

void TranslationBudget::ChargeBlock()
{
    // Unlike the other two charges, this one takes no step towards a clock reading.
    if (current_ != nullptr && ++current_->blocks_ > current_->limits_.Blocks)
        Exceeded(current_->limits_.Blocks, "decoded blocks");
}

void TranslationBudget::ChargeIrNode()
{
    if (current_ != nullptr && ++current_->irNodes_ > current_->limits_.IrNodes)
        Exceeded(current_->limits_.IrNodes, "nodes of intermediate representation");
    Step();
}

void TranslationBudget::Enter(Stage stage)
{
    if (current_ == nullptr)
        return;
    // Checked before the stage changes, so that an overrun is blamed on the stage that used up the
    // time.
    current_->CheckTime();
    current_->stage_ = stage;
}

std::optional<TranslationBudget::Clock::duration> TranslationBudget::TimeLeft()
{
    if (current_ == nullptr)
        return std::nullopt;
    // Past the deadline the difference is negative and becomes zero; an empty result means no
    // limit at all, so callers must tell the two apart.
    return std::max(current_->deadline_ - Clock::now(), Clock::duration::zero());
}

std::optional<uint64_t> TranslationBudget::MemoryLimit()
{
    if (current_ == nullptr)
        return std::nullopt;
    return current_->limits_.Memory;
}

void TranslationBudget::CheckTime()
{
    // Step acts when the countdown reaches exactly 0, so it is refilled on each reading, including
    // those that Enter asks for.
    stepsToClock_ = StepsPerClockReading;
    if (Clock::now() >= deadline_)
        TimeExceeded();
}

void TranslationBudget::TimeExceeded()
{
    if (current_ == nullptr)
        throw LimitExceededException("The job takes longer than its time limit.");
    // The steps of the unwinding must not raise again.
    current_->deadline_ = Clock::time_point::max();
    throw LimitExceededException("The job takes longer than " +
                                 DurationText(current_->limits_.Time) + ", its time limit, in " +
                                 std::string(StageName(current_->stage_)) + ".");
}

void TranslationBudget::MemoryExceeded(uint64_t bytesLeft)
{
    // The shift rounds down to whole mebibytes, so 1.5 MiB reads as "1 MiB".
    const auto mebibytes = [](uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
    if (current_ == nullptr)
        throw LimitExceededException("The job needs more memory than its limit.");
    throw LimitExceededException("The job needs more than the " + mebibytes(bytesLeft) +
                                 " of its memory limit of " + mebibytes(current_->limits_.Memory) +
                                 " that are left in " + std::string(StageName(current_->stage_)) +
                                 ".");
}

std::string_view TranslationBudget::StageName(Stage stage)
{
    switch (stage) {
    case Stage::ReadingTheJob:
        return "the reading of the job";
    case Stage::Decoding:
        return "the decoding";
    case Stage::Translation:
        return "the translation";
    case Stage::Structuring:
        return "the structuring";
    case Stage::SpirvGeneration:
        return "the SPIR-V generation";
    case Stage::ModuleWriting:
        return "the writing of the SPIR-V module";
    case Stage::ModuleCheck:
        return "the module check";
    case Stage::ResultFiles:
        return "the writing of the result files";
    }
    // Reached only by a value outside the enumerators.
    return "an unknown stage";
}

std::string TranslationBudget::DurationText(Clock::duration duration)
{
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // 20000 ms becomes "20 s" and 1500 ms stays "1500 ms". The cast above drops fractions of a
    // millisecond, so a shorter duration reads "0 s".
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

void TranslationBudget::Exceeded(uint64_t limit, std::string_view what)
{
    throw LimitExceededException("The shader needs more than " + std::to_string(limit) + " " +
                                 std::string(what) + ", the limit of a job.");
}

} // namespace Corvane::Graphics::Shader
