// Lists of programs whose translation still has a known fault, kept next to the tables of the
// tests that find them: the test expects such a program to fail its check, so the fault stays
// visible in the list and a fix shows up as a failure until the program's entry is removed.
#pragma once

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace Corvane::Graphics::Shader::Testing
{

// Programs by name (or source), each with a known fault.
using KnownFaults = std::set<std::string_view>;

// The check of program name holds, unless the program has a known fault: then it fails.
inline void ExpectUnlessKnownFault(const testing::AssertionResult &check, std::string_view name,
                                   const KnownFaults &faults)
{
    if (faults.contains(name))
        EXPECT_FALSE(check) << "the known fault of \"" << name
                            << "\" is mended: take it out of the list";
    else
        EXPECT_TRUE(check);
}

} // namespace Corvane::Graphics::Shader::Testing
