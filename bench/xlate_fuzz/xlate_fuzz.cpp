// zyq_xlate_fuzz: feeds fuzzed jobs (random and mutated Maxwell programs, see
// tests/translator/support/fuzz_programs.h) to serve sessions of zyq_xlate, as the runtime's
// shader manager would, and counts what must never happen: a crash, a hang, a missing or a
// stray reply, an "ok" whose module spirv-val (Vulkan 1.1) refuses. It prints those counts, the
// replies by kind, the time per job and the peak memory of the sessions.
//
//   zyq_xlate_fuzz [--jobs N] [--first-seed S] [--sessions P] [--timeout SECONDS]
//                  [--xlate PATH] [--spirv-val PATH]
//   zyq_xlate_fuzz --write-seed S FOLDER
//
// The second form writes the job of seed S as a batch job file, FOLDER/jobs.json, with its code
// in FOLDER/code.bin, for zyq_xlate FOLDER/jobs.json OUT.
//
// Defaults: 100000 jobs from seed 0, 4 sessions, 120 s before a job counts as hung, the
// zyq_xlate beside this program's folder and spirv-val from PATH. Exits with status 1 when
// anything that must never happen happened, listing the seeds (tests/translator/support can
// replay a seed with MakeFuzzJob).
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/translator/support/fuzz_programs.h"

namespace
{

using Clock = std::chrono::steady_clock;
using Corvane::Graphics::Shader::Testing::FuzzJob;
using Corvane::Graphics::Shader::Testing::FuzzJobObject;
using Corvane::Graphics::Shader::Testing::MakeFuzzJob;

// Drives several translator processes at once with generated jobs and sorts each answer into a
// count, a finding or both. main reads the Options, then starts one RunSession thread per session;
// the threads draw job indexes from a shared atomic counter and add their results to one Totals
// under its mutex. Each thread owns a Session, the pipes and process of one translator, and sends
// it one job at a time, restarting it after a crash or a hang. main joins the threads before it
// reads Totals, prints the report and derives the exit status from the findings.
struct Options {
    uint64_t jobs = 100000;
    uint64_t firstSeed = 0;
    int sessions = 4;
    int timeoutSeconds = 120;
    std::string xlate;
    std::string spirvVal;
};

// What went wrong with one seed.
struct Finding {
    // Seed 0 also stands for findings about a whole session, such as a bad exit status at its end.
    uint64_t seed;
    std::string what;
};

// Shared by the session threads, which hold mutex for every change; main reads it without the lock
// once they are joined. The times cover jobs that got a reply line, so crashes and hangs do not
// enter them.
struct Totals {
    std::mutex mutex;
    uint64_t ok = 0, failed = 0, crashes = 0, hangs = 0, badReplies = 0, invalidModules = 0;
    uint64_t notesWithLostInstructions = 0;
    double seconds = 0, slowest = 0;
    uint64_t slowestSeed = 0;
    long peakKilobytes = 0;
    std::map<std::string, uint64_t> failureKinds;
    // The first seed of each kind.
    std::map<std::string, uint64_t> failureSeeds;
    std::vector<Finding> findings;
};

// Goes up two levels from the running program: /build/bench/zyq_xlate_fuzz with
// "translator/zyq_xlate" gives /build/translator/zyq_xlate. Without a readable link the relative
// path itself is returned, which then counts from the current folder.
std::string Beside(const char *relative)
{
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return relative;
    std::filesystem::path path(std::string(self, static_cast<size_t>(n)));
    return (path.parent_path().parent_path() / relative).string();
}

// Needed because execl, used to start the validator, does not search PATH itself. When no folder
// has an executable of that name, the bare name is returned.
std::string OnPath(const char *name)
{
    const char *path = getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no colon after it, so npos is cut to the length. For "/usr/bin:/bin"
        // the ends are 8 and 13, and the next start, 14, stops the loop.
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

// The kind of a failure reply and the start of its text, numbers left out, so that failures of
// one cause count together.
std::string FailureClass(std::string text)
{
    // What the validator said about a module, not where.
    const std::string validation = "The SPIR-V module fails validation at instruction ";
    if (const size_t at = text.find(validation); at != std::string::npos)
        text = text.substr(0, at) + text.substr(text.find(": ", at) + 2);
    std::string cls;
    // Each digit becomes one '#', so "offset 128" and "offset 256" both count as "offset ###",
    // while "offset 64" is a kind of its own.
    for (char c : text.substr(0, 100))
        cls += (c >= '0' && c <= '9') ? '#' : c;
    return cls;
}

// The first line spirv-val writes about a module, or empty when it accepts it.
std::string SpirvValRefusal(const std::string &spirvVal, const std::string &module)
{
    int out[2];
    if (pipe(out) != 0)
        return "cannot make a pipe for spirv-val";
    const pid_t pid = fork();
    if (pid == 0) {
        // Both output streams go into the one pipe, so a message is caught whichever stream it is
        // written to.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execl(spirvVal.c_str(), spirvVal.c_str(), "--target-env", "vulkan1.1", module.c_str(),
              static_cast<char *>(nullptr));
        // Reached only when execl fails. Nothing has been written then, so the caller reports a
        // failure without a message, and every module checked with a wrong validator path counts
        // as refused.
        _exit(127);
    }
    // The reading loop ends at end of file, which cannot come while this process still holds a
    // write end.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would not exit, and waitpid
    // would not return.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "spirv-val failed without a message" : text;
}

// One serve session of zyq_xlate through two pipes.
class Session
{
  public:
    explicit Session(const std::string &xlate) : xlate_(xlate) { Start(); }
    ~Session() { Stop(true); }

    enum class Reply { Line, Ended, TimedOut };

    // Sends one line and waits for one line back; reply is set only when the result is Line. Ended
    // means that a write or a read failed or the output closed, and the caller then has to stop
    // and restart the session.
    Reply Request(const std::string &line, int timeoutSeconds, std::string &reply)
    {
        const std::string text = line + "\n";
        // A write to a pipe may take only part of the text, so the rest is sent from where it
        // stopped.
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n <= 0)
                return Reply::Ended;
            done += static_cast<size_t>(n);
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        size_t end;
        // Searches what is already buffered before reading, so a surplus line left from an earlier
        // job is taken as this job's reply. RunSession notices, because the key in it belongs to
        // another seed.
        while ((end = buffered_.find('\n')) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return Reply::TimedOut;
            struct pollfd fd = {out_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to wait on with the time left.
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return Reply::Ended;
            buffered_.append(buffer, static_cast<size_t>(n));
        }
        reply = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return Reply::Line;
    }

    // Output the session wrote beyond the replies read.
    const std::string &Unread() const { return buffered_; }

    // Ends the session (killing it when kill is set) and returns its peak memory in KiB and how
    // it ended.
    long Stop(bool kill, int *status = nullptr)
    {
        // A second call does nothing and leaves status alone, so Restart and the destructor may
        // follow an explicit Stop.
        if (pid_ <= 0)
            return 0;
        // End of input is the signal for a serve session to finish, so without kill this close is
        // what lets the wait below return.
        close(in_);
        if (kill)
            ::kill(pid_, SIGKILL);
        int st = 0;
        struct rusage usage{};
        // wait4 returns the resource usage of this one child, whose ru_maxrss Linux gives in KiB.
        wait4(pid_, &st, 0, &usage);
        close(out_);
        pid_ = -1;
        if (status)
            *status = st;
        return usage.ru_maxrss;
    }

    // Drops buffered output too, so that nothing from the old process is read as a reply of the
    // new one. Stop keeps it, which lets Unread be asked after the session has ended.
    void Restart()
    {
        Stop(true);
        buffered_.clear();
        Start();
    }

  private:
    void Start()
    {
        int in[2], out[2];
        // Other threads fork at the same time. Close-on-exec keeps their programs from holding
        // these pipe ends open, which would hide the end of file from either side; dup2 clears the
        // flag on descriptors 0 and 1.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            perror("pipe");
            exit(2);
        }
        pid_ = fork();
        // The process has several threads, so the child makes only system calls before exec: a
        // lock held by another thread at the fork would stay locked here.
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(xlate_.c_str(), xlate_.c_str(), "--serve", static_cast<char *>(nullptr));
            // A translator that cannot be started ends with this status, and RunSession counts the
            // job as a crash.
            _exit(127);
        }
        // The child's ends must be closed here, or its death would show neither as end of file on
        // out nor as a failed write on in.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    std::string xlate_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the translator is asked to read it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Runs jobs until the shared counter passes options.jobs. The scratch folder belongs to this
// thread, and code.bin can be rewritten for each job because the translator has by then replied,
// ended or been killed.
void RunSession(const Options &options, std::atomic<uint64_t> &next, Totals &totals)
{
    char folderTemplate[] = "/tmp/zyq-xlate-fuzz.XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    const std::string code = folder + "/code.bin";
    const std::string out = folder + "/out";
    Session session(options.xlate);
    long peak = 0;
    // Takes the mutex itself, so it must not be called with the lock held; the crash and hang
    // branch adds its findings directly for that reason.
    const auto finding = [&](uint64_t seed, const std::string &what) {
        std::lock_guard lock(totals.mutex);
        totals.findings.push_back({seed, what});
    };
    // The atomic increment gives each index to one thread. With first seed 1000, index 5 is seed
    // 1005, whichever session draws it.
    for (uint64_t index; (index = next++) < options.jobs;) {
        const uint64_t seed = options.firstSeed + index;
        const FuzzJob job = MakeFuzzJob(seed);
        WriteFile(code, job.Code);
        const std::string key = "s" + std::to_string(seed);
        const std::string request =
            "{\"job\": " + FuzzJobObject(job, key, code) + ", \"out\": \"" + out + "\"}";
        std::string reply;
        const Clock::time_point start = Clock::now();
        const Session::Reply result = session.Request(request, options.timeoutSeconds, reply);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (result != Session::Reply::Line) {
            int status = 0;
            // Only a hung session is killed. One that ended by itself is just waited for, so
            // status keeps its own signal or exit.
            peak = std::max(peak, session.Stop(result == Session::Reply::TimedOut, &status));
            std::lock_guard lock(totals.mutex);
            if (result == Session::Reply::TimedOut) {
                totals.hangs++;
                totals.findings.push_back(
                    {seed, "no reply within the time limit (" + job.Origin + ")"});
            } else {
                totals.crashes++;
                totals.findings.push_back(
                    {seed,
                     "the session ended (" +
                         std::string(WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit") +
                         ", " + job.Origin + ")"});
            }
            session.Restart();
            continue;
        }
        // An ok reply must match whole. A failure must start with the key and a space, so that
        // "fail s12 " is not taken for seed 1.
        const bool ok = reply == "ok " + key;
        const bool failed = reply.rfind("fail " + key + " ", 0) == 0;
        std::string refusal;
        bool lostInstructions = false;
        if (ok) {
            refusal = SpirvValRefusal(options.spirvVal, out + "/" + key + ".spv");
            std::ifstream report(out + "/" + key + ".res.json");
            const std::string text((std::istreambuf_iterator<char>(report)),
                                   std::istreambuf_iterator<char>());
            lostInstructions = text.find("Lost instruction") != std::string::npos;
        }
        // Names differ from job to job, so the results would pile up over a long run. Removing a
        // file that does not exist is no error, which covers failed jobs.
        std::filesystem::remove(out + "/" + key + ".spv");
        std::filesystem::remove(out + "/" + key + ".res.json");
        if (!ok && !failed)
            finding(seed, "unexpected reply \"" + reply.substr(0, 200) + "\"");
        if (!refusal.empty())
            finding(seed, "spirv-val refuses the module: " + refusal + " (" + job.Origin + ")");
        std::lock_guard lock(totals.mutex);
        totals.seconds += seconds;
        if (seconds > totals.slowest) {
            totals.slowest = seconds;
            totals.slowestSeed = seed;
        }
        // The bools add 0 or 1. An ok whose module is refused counts both here and in
        // invalidModules.
        totals.ok += ok;
        totals.failed += failed;
        totals.badReplies += !ok && !failed;
        totals.invalidModules += !refusal.empty();
        totals.notesWithLostInstructions += lostInstructions;
        if (failed) {
            // Skips "fail ", the key and a space: for key "s7" that is 5 + 2 + 1 = 8 characters,
            // or the key's length plus 6.
            const std::string kind = FailureClass(reply.substr(key.size() + 6));
            totals.failureKinds[kind]++;
            // Keeps the seed that was recorded first, which with several sessions need not be the
            // lowest.
            totals.failureSeeds.try_emplace(kind, seed);
        }
    }
    int status = 0;
    std::string stray;
    // Closes the input without killing, because the session's own exit status is checked below.
    peak = std::max(peak, session.Stop(false, &status));
    if (!session.Unread().empty())
        finding(0, "stray output after the last reply: " + session.Unread().substr(0, 200));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        finding(0, "a session did not end with status 0 at the end of its input");
    {
        std::lock_guard lock(totals.mutex);
        totals.peakKilobytes = std::max(totals.peakKilobytes, peak);
    }
    // The process has been waited for by now, so it cannot write into the folder any more.
    std::filesystem::remove_all(folder);
}

// Takes the arguments as pairs of a name and a value; an unknown name exits with status 2, apart
// from the 1 that stands for findings.
Options ReadOptions(int argc, char **argv)
{
    Options options;
    options.xlate = Beside("translator/zyq_xlate");
    options.spirvVal = OnPath("spirv-val");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--jobs")
            options.jobs = strtoull(value, nullptr, 10);
        else if (name == "--first-seed")
            options.firstSeed = strtoull(value, nullptr, 10);
        else if (name == "--sessions")
            options.sessions = std::max(1, atoi(value));
        else if (name == "--timeout")
            options.timeoutSeconds = std::max(1, atoi(value));
        else if (name == "--xlate")
            options.xlate = value;
        else if (name == "--spirv-val")
            options.spirvVal = value;
        else {
            fprintf(stderr, "zyq_xlate_fuzz: unknown option %s\n", name.c_str());
            exit(2);
        }
    }
    return options;
}

} // namespace

// Uses the same key, "s" and the seed, as the fuzzing run, so the job matches the one a finding
// names. The file holds an array of one job.
int WriteSeed(uint64_t seed, const std::string &folder)
{
    std::filesystem::create_directories(folder);
    const FuzzJob job = MakeFuzzJob(seed);
    WriteFile(folder + "/code.bin", job.Code);
    std::ofstream(folder + "/jobs.json")
        << "[" << FuzzJobObject(job, "s" + std::to_string(seed), folder + "/code.bin") << "]\n";
    printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), job.Origin.c_str());
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--write-seed")
        return WriteSeed(strtoull(argv[2], nullptr, 10), argv[3]);
    // Without this, writing to a translator that has died would end the whole program; now the
    // write fails and Request returns Ended. It is set before any thread starts, as it holds for
    // the whole process.
    signal(SIGPIPE, SIG_IGN);
    const Options options = ReadOptions(argc, argv);
    Totals totals;
    std::atomic<uint64_t> next{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> sessions;
    for (int i = 0; i < options.sessions; i++)
        sessions.emplace_back([&] { RunSession(options, next, totals); });
    for (std::thread &session : sessions)
        session.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    const uint64_t replies = totals.ok + totals.failed;
    printf("jobs %llu from seed %llu in %.1f s over %d sessions\n",
           static_cast<unsigned long long>(options.jobs),
           static_cast<unsigned long long>(options.firstSeed), wall, options.sessions);
    printf("replies: ok %llu, fail %llu; ok with lost instructions noted %llu\n",
           static_cast<unsigned long long>(totals.ok),
           static_cast<unsigned long long>(totals.failed),
           static_cast<unsigned long long>(totals.notesWithLostInstructions));
    printf("crashes %llu, hangs %llu, malformed replies %llu, ok with a module spirv-val "
           "refuses %llu\n",
           static_cast<unsigned long long>(totals.crashes),
           static_cast<unsigned long long>(totals.hangs),
           static_cast<unsigned long long>(totals.badReplies),
           static_cast<unsigned long long>(totals.invalidModules));
    // With no ok or fail reply the mean prints as 0.0 instead of dividing by zero.
    printf("time per job: mean %.2f ms, slowest %.1f ms (seed %llu); peak session memory %.1f "
           "MiB\n",
           replies ? 1000 * totals.seconds / static_cast<double>(replies) : 0.0,
           1000 * totals.slowest, static_cast<unsigned long long>(totals.slowestSeed),
           static_cast<double>(totals.peakKilobytes) / 1024);
    // The count comes first in the pair, so the descending sort puts the most frequent kinds on
    // top and orders equal counts by text, backwards.
    std::vector<std::pair<uint64_t, std::string>> kinds;
    for (const auto &[kind, count] : totals.failureKinds)
        kinds.emplace_back(count, kind);
    std::ranges::sort(kinds, std::greater<>());
    printf("most frequent failures:\n");
    for (size_t i = 0; i < std::min<size_t>(kinds.size(), 40); i++)
        printf("  %7llu  %s\n", static_cast<unsigned long long>(kinds[i].first),
               kinds[i].second.c_str());
    // The validator's refusals are modules the translation got wrong, caught by its gate.
    printf("modules the gate refused:\n");
    for (const auto &[count, kind] : kinds)
        if (kind.rfind("InvalidModuleException", 0) == 0)
            printf("  %7llu  %s (seed %llu)\n", static_cast<unsigned long long>(count),
                   kind.c_str(), static_cast<unsigned long long>(totals.failureSeeds[kind]));
    for (const Finding &finding : totals.findings)
        printf("FINDING seed %llu: %s\n", static_cast<unsigned long long>(finding.seed),
               finding.what.c_str());
    // Every crash, hang, unexpected reply and refused module leaves a finding, so the list alone
    // decides the status. Failure replies leave none and do not change it.
    return totals.findings.empty() ? 0 : 1;
}
