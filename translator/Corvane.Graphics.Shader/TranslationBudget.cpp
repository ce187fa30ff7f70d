#include "Corvane.Graphics.Shader/TranslationBudget.h"

#include <algorithm>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader
{

thread_local TranslationBudget *TranslationBudget::current_ = nullptr;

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
    if (current_ != nullptr && ++current_->instructions_ > current_->limits_.Instructions)
        Exceeded(current_->limits_.Instructions, "decoded instructions");
    Step();
}

void TranslationBudget::ChargeBlock()
{
    if (current_ != nullptr && ++current_->blocks_ > current_->limits_.Blocks)
        Exceeded(current_->limits_.Blocks, "decoded blocks");
}

void TranslationBudget::ChargeIrNode()
{
    if (current_ != nullptr && ++current_->irNodes_ > current_->limits_.IrNodes)
        Exceeded(current_->limits_.IrNodes, "nodes of intermediate representation");
    Step();
}

std::optional<TranslationBudget::Clock::duration> TranslationBudget::TimeLeft()
{
    if (current_ == nullptr)
        return std::nullopt;
    return std::max(current_->deadline_ - Clock::now(), Clock::duration::zero());
}

void TranslationBudget::CheckTime()
{
    stepsToClock_ = StepsPerClockReading;
    if (Clock::now() < deadline_)
        return;
    // The steps of the unwinding must not raise again.
    deadline_ = Clock::time_point::max();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.Time).count();
    throw LimitExceededException("The translation takes longer than " + std::to_string(seconds) +
                                 " s, the time limit of a job.");
}

void TranslationBudget::Exceeded(uint64_t limit, std::string_view what)
{
    throw LimitExceededException("The shader needs more than " + std::to_string(limit) + " " +
                                 std::string(what) + ", the limit of a job.");
}

} // namespace Corvane::Graphics::Shader
