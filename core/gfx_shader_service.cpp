// The translator children: zyq_xlate in serve mode, one request line and one reply line at a
// time per child. Idle children are kept for the next request; a child that ends, stalls past
// the time limit or breaks the protocol is stopped, and the next request starts a new one.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/gfx_shader_internal.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum {
    REPLY_MAX = 16384, // a reply line longer than this breaks the protocol
    JOBS_MAX = 64,
    DEFAULT_JOBS_MAX = 4,
    PATH_CAP = 4096,
};

static const double DEFAULT_TIMEOUT_S = 60.0;
// Longer limits mean "wait for ever" to anybody; the limit in nanoseconds added to the clock must
// stay inside 64 bits (about 1.8e10 s would not).
static const double MAX_TIMEOUT_S = 1e9;

static const char SERVE_ARG[] = "--serve";
static const char PROGRAM[] = "zyq_xlate";

typedef struct Xlate {
    PlatChild *child;
    size_t have; // bytes in buf after the last reply line
    char buf[REPLY_MAX];
} Xlate;

static struct {
    PlatMutex lock;
    PlatCond changed; // a child became idle or was stopped
    Xlate *idle[JOBS_MAX];
    int nidle;
    int live;         // children started and not stopped
    int limit;        // children allowed at once
    int base;         // the default limit, 0 until decided
    int start_failed; // the last start failed (logged once until one succeeds)
    double timeout_s;
    std::string path; // the translator program; empty when not known
    std::string identity;
    int located; // path and identity are decided
} S;

// The translator: ZYQ_XLATE when set, else zyq_xlate beside the executable.
static void locate_locked(void)
{
    if (S.located)
        return;
    S.located = 1;
    const char *set = cfg_get("ZYQ_XLATE");
    char beside[PATH_CAP];
    if (set)
        S.path = set;
    else if (plat_exe_beside(PROGRAM, beside, sizeof beside))
        S.path = beside;
    PlatFile f = S.path.empty() ? NULL : plat_file_open(S.path.c_str());
    PlatFileId id;
    if (f && plat_file_id(f, &id)) {
        char text[64];
        snprintf(text, sizeof text, ":%llu:%llu", (unsigned long long)id.size,
                 (unsigned long long)id.write_time);
        S.identity = S.path + text;
    } else {
        rt_log("shader: no translator at %s (ZYQ_XLATE names it): shaders do not translate",
               S.path.empty() ? "<unknown path>" : S.path.c_str());
    }
    if (f)
        plat_file_close(f);
    double t = cfg_double("ZYQ_XLATE_TIMEOUT", DEFAULT_TIMEOUT_S);
    S.timeout_s = t > 0 ? (t < MAX_TIMEOUT_S ? t : MAX_TIMEOUT_S) : DEFAULT_TIMEOUT_S;
}

int sh_service_default_jobs(void)
{
    int n = plat_cpu_count() / 4;
    return n < 1 ? 1 : n > DEFAULT_JOBS_MAX ? DEFAULT_JOBS_MAX : n;
}

static void decide_limit_locked(void)
{
    if (S.base)
        return;
    S.base = sh_service_default_jobs();
    S.limit = S.base;
}

const std::string &sh_service_identity(void)
{
    plat_mutex_lock(&S.lock);
    locate_locked();
    plat_mutex_unlock(&S.lock);
    return S.identity;
}

static void stop_child(Xlate *x)
{
    plat_child_stop(x->child);
    free(x);
}

static Xlate *start_child(void)
{
    plat_mutex_lock(&S.lock);
    locate_locked();
    int known = !S.identity.empty();
    plat_mutex_unlock(&S.lock);
    if (!known)
        return NULL;
    Xlate *x = (Xlate *)calloc(1, sizeof *x);
    int err = 0;
    if (x)
        x->child = plat_child_start(S.path.c_str(), SERVE_ARG, &err);
    plat_mutex_lock(&S.lock);
    int first_failure = !S.start_failed;
    S.start_failed = !x || !x->child;
    plat_mutex_unlock(&S.lock);
    if (x && x->child)
        return x;
    if (first_failure)
        rt_log("shader: cannot start the translator %s (%s)", S.path.c_str(),
               strerror(x ? err : ENOMEM));
    free(x);
    return NULL;
}

// An idle child, a new one when fewer than the limit run, else waits for one; NULL when a new
// one cannot start.
static Xlate *take_child(void)
{
    plat_mutex_lock(&S.lock);
    decide_limit_locked();
    while (!S.nidle && S.live >= S.limit)
        plat_cond_wait(&S.changed, &S.lock);
    if (S.nidle) {
        Xlate *x = S.idle[--S.nidle];
        plat_mutex_unlock(&S.lock);
        return x;
    }
    S.live++;
    plat_mutex_unlock(&S.lock);
    Xlate *x = start_child();
    if (!x) {
        plat_mutex_lock(&S.lock);
        S.live--;
        plat_cond_broadcast(&S.changed);
        plat_mutex_unlock(&S.lock);
    }
    return x;
}

// Keeps a healthy child for the next request unless more run than the limit allows.
static void give_child(Xlate *x, int healthy)
{
    plat_mutex_lock(&S.lock);
    int keep = healthy && S.live <= S.limit;
    if (keep)
        S.idle[S.nidle++] = x;
    else
        S.live--;
    plat_cond_broadcast(&S.changed);
    plat_mutex_unlock(&S.lock);
    if (!keep)
        stop_child(x);
}

void sh_service_jobs(int jobs)
{
    plat_mutex_lock(&S.lock);
    decide_limit_locked();
    S.limit = jobs > S.base ? (jobs < JOBS_MAX ? jobs : JOBS_MAX) : S.base;
    Xlate *extra[JOBS_MAX];
    int n = 0;
    while (S.nidle && S.live > S.limit) {
        extra[n++] = S.idle[--S.nidle];
        S.live--;
    }
    plat_cond_broadcast(&S.changed);
    plat_mutex_unlock(&S.lock);
    for (int i = 0; i < n; i++)
        stop_child(extra[i]);
}

// How a request to a child went.
typedef enum { CHILD_OK, CHILD_ENDED, CHILD_STALLED, CHILD_BROKE } ChildOutcome;

// The child's next line into reply, waiting until deadline (monotonic ns). Bytes after the
// line answer nothing that was asked: *extra is set and the child is not kept.
static ChildOutcome read_reply(Xlate *x, char *reply, size_t cap, uint64_t deadline, int *extra)
{
    for (;;) {
        char *end = (char *)memchr(x->buf, '\n', x->have);
        if (end) {
            size_t n = (size_t)(end - x->buf);
            size_t copy = cap ? (n < cap - 1 ? n : cap - 1) : 0;
            memcpy(reply, x->buf, copy);
            if (cap)
                reply[copy] = 0;
            x->have -= n + 1;
            memmove(x->buf, end + 1, x->have);
            *extra = x->have != 0;
            return CHILD_OK;
        }
        if (x->have == sizeof x->buf)
            return CHILD_BROKE;
        uint64_t now = plat_now_ns();
        if (now >= deadline)
            return CHILD_STALLED;
        uint64_t ms = (deadline - now) / 1000000 + 1;
        int ready = plat_child_wait(x->child, (uint32_t)(ms < 0xFFFFFFFFu ? ms : 0xFFFFFFFFu));
        if (ready == 0)
            return CHILD_STALLED;
        int64_t k =
            ready < 0 ? -1 : plat_child_read(x->child, x->buf + x->have, sizeof x->buf - x->have);
        if (k <= 0)
            return CHILD_ENDED;
        x->have += (size_t)k;
    }
}

static void log_outcome(ChildOutcome outcome, int extra)
{
    if (outcome == CHILD_STALLED)
        rt_log("shader: the translator did not answer within %.0f s; it is stopped and started "
               "again for the next request",
               S.timeout_s);
    else if (outcome == CHILD_ENDED)
        rt_log("shader: the translator ended; it is started again for the next request");
    else if (outcome == CHILD_BROKE || extra)
        rt_log("shader: the translator broke the reply protocol; it is stopped and started "
               "again for the next request");
}

int sh_service_call(const std::string &line, char *reply, size_t cap)
{
    Xlate *x = take_child();
    if (!x)
        return 0;
    uint64_t deadline = plat_now_ns() + (uint64_t)(S.timeout_s * 1e9);
    int extra = 0;
    ChildOutcome outcome = plat_child_write(x->child, line.data(), line.size())
                               ? read_reply(x, reply, cap, deadline, &extra)
                               : CHILD_ENDED;
    log_outcome(outcome, extra);
    give_child(x, outcome == CHILD_OK && !extra);
    return outcome == CHILD_OK;
}
