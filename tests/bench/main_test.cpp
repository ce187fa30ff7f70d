// The benchmark program run whole, as the README has it run: every benchmark in one process, in
// the program's order and reversed, each for one iteration whatever its own minimum time (a dry
// run). None may end the program or leave it unable to run a later one; the figures are not
// looked at.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

namespace
{

const std::string PROGRAM = test_build_dir() + "/bench/zyq_bench";
const char ERROR_MARK[] = "ERROR OCCURRED";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The benchmarks that reported a run, in the order they did; a benchmark that skipped with an
// error did not run.
std::vector<std::string> ran(const std::string &out)
{
    std::vector<std::string> names;
    for (const std::string &line : lines_of(out))
        if (line.starts_with("BM_") && !has(line, ERROR_MARK))
            names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// The end of a long log.
std::string tail(const std::string &log)
{
    return log.substr(log.size() - std::min<size_t>(log.size(), 4000));
}

std::string errors_of(const std::string &out)
{
    std::string found;
    for (const std::string &line : lines_of(out))
        if (has(line, ERROR_MARK))
            found += line + "\n";
    return found;
}

} // namespace

// Its Vulkan benchmarks start the device's threads, hence the suite.
TEST(ZyqBenchThreads, EveryBenchmarkRunsInOneProcessInEitherOrder)
{
    ChildResult listed = run_program({PROGRAM, "--benchmark_list_tests=true"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> names = lines_of(listed.out);
    ASSERT_GT(names.size(), 50u) << listed.out;
    for (bool reverse : {false, true}) {
        std::vector<std::string> args = {PROGRAM, "--benchmark_dry_run=true"};
        if (reverse)
            args.push_back("--reverse");
        ChildResult r = run_program(args, {}, "", 600);
        ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "") << "\n"
                              << r.out << tail(r.err);
        EXPECT_EQ(r.status, 0) << tail(r.err);
        std::vector<std::string> expected = names;
        if (reverse)
            std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(ran(r.out), expected) << (reverse ? "reversed" : "in order") << "\n"
                                        << errors_of(r.out);
    }
}
