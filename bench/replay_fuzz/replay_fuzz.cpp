// zyq_replay_fuzz: plays mutated replay captures (tests/support/capture_fuzz.h: flipped bits,
// bytes and words, record kinds and sizes, header fields, deleted, duplicated, swapped and moved
// records, cuts and splices) with `zyq --replay`, one process each, and counts what must never
// happen: a crash, a hang, a sanitizer's report, a damaged capture accepted with status 0, a
// refusal that does not name the file. It prints those counts beside the other endings.
//
//   zyq_replay_fuzz [--capture FOLDER] [--gpu vulkan|null] [--mutants N] [--first-seed S]
//                   [--jobs P] [--timeout SECONDS] [--zyq PATH] [--work FOLDER] [--validation]
//   zyq_replay_fuzz --write-seed S FOLDER [--capture FOLDER] [--gpu vulkan|null]
//
// The seed is the capture FOLDER names (its "log.bin"); without one, the project's fixture clip
// (tests/support/replay_fixture.h) recorded on the chosen back end. The second form writes the
// mutant of seed S as FOLDER/log.bin, for `zyq --replay FOLDER`.
//
// Defaults: 1000 mutants from seed 1 on the Vulkan back end, 4 processes at once, 120 s before a
// replay counts as hung, the zyq of this build, a work folder in /tmp that is removed at the end
// but for the mutants that went wrong. Lavapipe and a display come from the environment
// (VK_ICD_FILENAMES, xvfb-run). Exits with status 1 when anything that must never happen
// happened, listing the seeds.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host.h"
#include "tests/support/capture_fuzz.h"
#include "tests/support/replay_fixture.h"
#include "tests/support/test_paths.h"

extern char **environ;

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string capture, gpu = "vulkan", zyq, work;
    uint64_t mutants = 1000, first = 1;
    int jobs = 4, timeout = 120;
    bool validation = false;
};

struct Finding {
    uint64_t seed;
    FuzzVerdict verdict;
    std::string what;
};

struct Totals {
    std::mutex lock;
    std::vector<uint64_t> counts = std::vector<uint64_t>((size_t)FuzzVerdict::Unnamed + 1, 0);
    std::vector<Finding> findings;
    double slowest = 0;
    uint64_t slowest_seed = 0, done = 0;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)out;
}

std::string beside(const char *relative)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return relative;
    return (fs::path(std::string(self, (size_t)n)).parent_path().parent_path() / relative).string();
}

// Records the fixture clip on the back end in a child process, into root/clip-2.
bool record_fixture(const std::string &root, const std::string &gpu)
{
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        rt_config_edit()->gpu = gpu.c_str();
        record_clip(root);
        // Written out now: the exit would stop on the drivers' leaks in sanitizer builds.
        rec_stop_capture("the game ended");
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

struct Run {
    bool exited = false, timed_out = false;
    int status = -1;
    std::string err;
};

// Runs zyq --replay folder with its standard error into a file, killing its process group when
// it outlives the timeout.
Run replay(const Options &o, const std::vector<std::string> &env, const std::string &folder)
{
    Run r;
    std::string err_path = folder + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> argv = {(char *)o.zyq.c_str(), (char *)"--replay", (char *)folder.c_str(),
                                nullptr};
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back((char *)e.c_str());
    envp.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, o.zyq.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        r.err = "cannot start " + o.zyq + ": " + strerror(spawned);
        return r;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (Clock::now() > deadline) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-pid, SIGKILL); // whatever the replay left behind
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    r.err = read_file(err_path);
    return r;
}

// The environment of the replays: this one's, the back end, and the project's suppressions of
// the drivers' leaks unless the caller has chosen others.
std::vector<std::string> replay_env(const Options &o)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "ZYQ_GPU=", 8) && strncmp(*e, "ZYQ_VK_VALIDATION=", 18))
            env.push_back(*e);
    env.push_back("ZYQ_GPU=" + o.gpu);
    if (o.validation)
        env.push_back("ZYQ_VK_VALIDATION=1");
    if (!getenv("LSAN_OPTIONS"))
        env.push_back("LSAN_OPTIONS=suppressions=" + test_source_dir() + "/tests/lsan.supp");
    return env;
}

// The seed capture: its log and its description ("info.txt", empty when it has none), which
// every mutant keeps beside its log.
struct Seed {
    std::string log, info;
};

void fuzz_one(const Options &o, const std::vector<std::string> &env, const Seed &seed,
              const CaptureMutator &mutator, uint64_t n, Totals *t)
{
    std::string what, folder = o.work + "/m-" + std::to_string(n);
    std::string m = mutator.mutant(n, &what);
    fs::create_directories(folder);
    write_file(folder + "/log.bin", m);
    if (!seed.info.empty())
        write_file(folder + "/info.txt", seed.info);
    Clock::time_point start = Clock::now();
    Run r = replay(o, env, folder);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    FuzzVerdict v =
        judge_replay(seed.log, m, folder + "/log.bin", r.exited, r.status, r.timed_out, r.err);
    std::lock_guard<std::mutex> hold(t->lock);
    t->counts[(size_t)v]++;
    if (++t->done % 250 == 0)
        fprintf(stderr, "replay fuzz: %llu mutants played\n", (unsigned long long)t->done);
    if (seconds > t->slowest)
        t->slowest = seconds, t->slowest_seed = n;
    if (fuzz_verdict_bad(v)) {
        t->findings.push_back({n, v, what});
        fprintf(stderr, "seed %llu: %s (%s), status %d; kept in %s\n", (unsigned long long)n,
                fuzz_verdict_name(v), what.c_str(), r.status, folder.c_str());
    } else {
        fs::remove_all(folder);
    }
}

bool take(int argc, char **argv, int *i, const char *name, std::string *value)
{
    if (strcmp(argv[*i], name) != 0 || *i + 1 >= argc)
        return false;
    *value = argv[++*i];
    return true;
}

bool read_options(int argc, char **argv, int first, Options *o)
{
    for (int i = first; i < argc; i++) {
        std::string v;
        if (take(argc, argv, &i, "--capture", &o->capture) ||
            take(argc, argv, &i, "--gpu", &o->gpu) || take(argc, argv, &i, "--zyq", &o->zyq) ||
            take(argc, argv, &i, "--work", &o->work))
            continue;
        if (take(argc, argv, &i, "--mutants", &v))
            o->mutants = strtoull(v.c_str(), nullptr, 10);
        else if (take(argc, argv, &i, "--first-seed", &v))
            o->first = strtoull(v.c_str(), nullptr, 10);
        else if (take(argc, argv, &i, "--jobs", &v))
            o->jobs = atoi(v.c_str()) > 0 ? atoi(v.c_str()) : 1;
        else if (take(argc, argv, &i, "--timeout", &v))
            o->timeout = atoi(v.c_str()) > 0 ? atoi(v.c_str()) : 1;
        else if (!strcmp(argv[i], "--validation"))
            o->validation = true;
        else {
            fprintf(stderr, "zyq_replay_fuzz: unknown argument %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

// The seed capture: the named one, or the fixture recorded into the work folder.
bool seed_capture(const Options &o, Seed *seed)
{
    std::string folder = o.capture;
    if (folder.empty()) {
        if (!record_fixture(o.work + "/fixture", o.gpu)) {
            fprintf(stderr, "zyq_replay_fuzz: cannot record the fixture capture on %s\n",
                    o.gpu.c_str());
            return false;
        }
        folder = o.work + "/fixture/clip-2";
    }
    bool whole = fs::is_directory(folder);
    seed->log = read_file(whole ? folder + "/log.bin" : folder);
    seed->info = whole && fs::exists(folder + "/info.txt") ? read_file(folder + "/info.txt") : "";
    if (!CaptureMutator(seed->log).usable()) {
        fprintf(stderr, "zyq_replay_fuzz: %s holds no capture of two whole records or more\n",
                folder.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    bool write_seed = argc >= 4 && !strcmp(argv[1], "--write-seed");
    if (!read_options(argc, argv, write_seed ? 4 : 1, &o))
        return 2;
    if (o.zyq.empty())
        o.zyq = beside("runtime/zyq");
    bool own_work = o.work.empty();
    if (own_work) {
        char tmpl[] = "/tmp/zyq-replay-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            return 2;
        o.work = tmpl;
    }
    o.work = fs::absolute(o.work).string(); // the recorder takes a relative root as the program's
    Seed seed;
    if (!seed_capture(o, &seed))
        return 2;
    CaptureMutator mutator(seed.log);
    if (write_seed) {
        std::string what, folder = argv[3];
        std::string m = mutator.mutant(strtoull(argv[2], nullptr, 10), &what);
        fs::create_directories(folder);
        bool ok = write_file(folder + "/log.bin", m) &&
                  (seed.info.empty() || write_file(folder + "/info.txt", seed.info));
        printf("%s/log.bin: %s\n", folder.c_str(), what.c_str());
        if (own_work)
            fs::remove_all(o.work);
        return ok ? 0 : 1;
    }
    std::vector<std::string> env = replay_env(o);
    Totals t;
    std::atomic<uint64_t> next{o.first};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    for (int j = 0; j < o.jobs; j++)
        workers.emplace_back([&] {
            for (uint64_t n; (n = next++) < o.first + o.mutants;)
                fuzz_one(o, env, seed, mutator, n, &t);
        });
    for (std::thread &w : workers)
        w.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("replay fuzz: %llu mutants of a %zu-byte capture (%zu records) on %s, seeds %llu to "
           "%llu, %.1f s (%.2f s each, slowest %.1f s: seed %llu)\n",
           (unsigned long long)o.mutants, seed.log.size(), capture_records(seed.log).starts.size(),
           o.gpu.c_str(), (unsigned long long)o.first,
           (unsigned long long)(o.first + o.mutants - 1), seconds,
           o.mutants ? seconds * o.jobs / (double)o.mutants : 0.0, t.slowest,
           (unsigned long long)t.slowest_seed);
    uint64_t bad = 0;
    for (size_t v = 0; v < t.counts.size(); v++) {
        printf("  %-17s %llu\n", fuzz_verdict_name((FuzzVerdict)v),
               (unsigned long long)t.counts[v]);
        if (fuzz_verdict_bad((FuzzVerdict)v))
            bad += t.counts[v];
    }
    for (const Finding &f : t.findings)
        printf("  seed %llu: %s (%s)\n", (unsigned long long)f.seed, fuzz_verdict_name(f.verdict),
               f.what.c_str());
    if (own_work && !bad)
        fs::remove_all(o.work);
    else
        printf("  work folder: %s\n", o.work.c_str());
    return bad ? 1 : 0;
}
