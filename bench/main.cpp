// The benchmark program's entry. Every benchmark runs in this one process after the others, so
// none may leave the process unfit for the next: guest memory is the runtime's own, and the
// Vulkan device, once up, stays up to the end (the runtime's modules and the benchmarks keep what
// they made on it). --reverse runs the chosen benchmarks last to first, which puts every pair of
// them in the other order (its figures go to the console only).
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

static const char REVERSE[] = "--reverse";

// Takes --reverse out of the arguments; true when it was there.
static bool take_reverse(int *argc, char **argv)
{
    bool found = false;
    int kept = 0;
    for (int i = 0; i < *argc; i++) {
        if (i && strcmp(argv[i], REVERSE) == 0)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    return found;
}

// The library's flags are set by parsing arguments only. Parsing again adds the custom context
// of the first parse (a dry run's) again, and the library reports the clash: that is dropped.
static void set_flag(char *program, const char *flag)
{
    std::string arg = flag;
    char *args[] = {program, arg.data(), nullptr};
    int n = 2;
    std::ostringstream dropped;
    std::streambuf *err = std::cerr.rdbuf(dropped.rdbuf());
    benchmark::Initialize(&n, args);
    std::cerr.rdbuf(err);
}

// The names of the benchmarks the filter chooses, in the order the library runs them.
static std::vector<std::string> chosen_names(char *program)
{
    std::ostringstream listed;
    benchmark::ConsoleReporter lister;
    lister.SetOutputStream(&listed);
    set_flag(program, "--benchmark_list_tests=true");
    benchmark::RunSpecifiedBenchmarks(&lister);
    set_flag(program, "--benchmark_list_tests=false");
    std::vector<std::string> names;
    std::istringstream lines(listed.str());
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

// A filter that matches exactly this name.
static std::string exactly(const std::string &name)
{
    std::string re = "^";
    for (char c : name) {
        if (strchr(".[]()*+?{}|^$\\", c))
            re += '\\';
        re += c;
    }
    return re + "$";
}

// The console's context once, before the first benchmark, and one column width for all names.
class OnceConsoleReporter : public benchmark::ConsoleReporter
{
  public:
    explicit OnceConsoleReporter(size_t width) : ConsoleReporter(OO_None), width_(width) {}

    bool ReportContext(const Context &context) override
    {
        bool ok = reported_ || ConsoleReporter::ReportContext(context);
        reported_ = true;
        name_field_width_ = width_;
        return ok;
    }

  private:
    size_t width_;
    bool reported_ = false;
};

static void run_reversed(char *program)
{
    std::vector<std::string> names = chosen_names(program);
    size_t width = 0;
    for (const std::string &name : names)
        width = name.size() > width ? name.size() : width;
    OnceConsoleReporter console(width);
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        benchmark::RunSpecifiedBenchmarks(&console, exactly(*name));
}

int main(int argc, char **argv)
{
    bool reverse = take_reverse(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (reverse)
        run_reversed(argv[0]);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
