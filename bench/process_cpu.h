// The CPU time of the whole process over a short part, every thread read on its own clock.
//
// The process clock (CLOCK_PROCESS_CPUTIME_ID) adds up the other threads' time only as far as
// the scheduler last accounted it: a thread that runs on another core has up to a tick of its
// time left out. Over a part of a hundred microseconds that is most of another thread's work,
// and the best of many passes is then one where it went uncounted (the recorder thread's, on
// the replay's side). A thread's own clock, read from any thread, is brought up to date first.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

// The clock of thread tid of this process: the kernel's encoding of a per-thread scheduler
// clock, the one pthread_getcpuclockid hands out for a thread it knows.
inline clockid_t thread_cpu_clock(pid_t tid)
{
    const clockid_t SCHED = 2, PER_THREAD = 4;
    return (clockid_t)((~(unsigned)tid) << 3) | SCHED | PER_THREAD;
}

// Nanoseconds on clock c; 0 when it cannot be read (a thread that ended).
inline uint64_t clock_ns(clockid_t c)
{
    struct timespec ts;
    if (clock_gettime(c, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Lists the threads when a part begins; the calling thread's clock is read innermost, so that
// reading the others stays out of its own figure.
class ProcessCpu
{
  public:
    void begin()
    {
        list_others();
        for (Thread &t : others_)
            t.t0 = clock_ns(t.clock);
        own_t0_ = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    }

    // Nanoseconds since begin, of this thread and of those listed then (a thread that ended
    // since counts nothing).
    uint64_t end() const
    {
        uint64_t sum = clock_ns(CLOCK_THREAD_CPUTIME_ID) - own_t0_;
        for (const Thread &t : others_) {
            uint64_t now = clock_ns(t.clock);
            if (now > t.t0)
                sum += now - t.t0;
        }
        return sum;
    }

  private:
    struct Thread {
        clockid_t clock;
        uint64_t t0;
    };

    void list_others()
    {
        others_.clear();
        pid_t self = (pid_t)syscall(SYS_gettid);
        DIR *d = opendir("/proc/self/task");
        if (!d)
            return;
        while (struct dirent *e = readdir(d)) {
            pid_t tid = (pid_t)atoi(e->d_name);
            if (tid > 0 && tid != self)
                others_.push_back(Thread{thread_cpu_clock(tid), 0});
        }
        closedir(d);
    }

    std::vector<Thread> others_;
    uint64_t own_t0_ = 0;
};

// CPU seconds of the whole process over part.
template <typename Part>
double process_cpu_seconds(Part part)
{
    ProcessCpu cpu;
    cpu.begin();
    part();
    return (double)cpu.end() * 1e-9;
}
