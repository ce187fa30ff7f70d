// The kernel's guest threads and synchronisation objects. Every guest thread runs on a host thread
// of its own; one kernel lock guards the objects and the wait records, and one condition wakes
// the blocked threads, which each look at their own record. Waiters of a lock, a condition key or
// an arbiter address are served by priority and, between equal priorities, in arrival order.
#include "core/kern_thread.h"

#include <setjmp.h>
#include <string.h>

#include "core/kern.h"
#include "core/kern_fiber.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/platform/platform.h"

enum {
    THREADS_MAX = 256,
    HANDLES_MAX = 1024,
    WAIT_HANDLES_MAX = 64,
    PRIO_LOWEST = 63,
};

enum : uint64_t {
    MAIN_STACK = 1ull << 20, // the guest stack lifted code runs on
    TLS_SIZE = 0x200,        // the thread-local region tpidrro points to
    TLS_SELF = 0x1F8,        // its word that holds the region's end
    MAIN_ID = 0x51,          // the main thread's id; later threads count on from it
    OUT_OF_RANGE = 0xEE01,
};

typedef enum HandleKind : uint8_t { H_FREE, H_THREAD, H_EVENT_W, H_EVENT_R } HandleKind;

typedef struct KEvent {
    int signalled;
    int refs; // handles and waits that use it
} KEvent;

typedef struct KThread {
    KernThread k; // first: Cpu.thread points here
    Cpu *cpu;
    uint8_t *tls;
    uint64_t id, entry, arg;
    int prio;
    int state; // KERN_STATE_*
    int refs;  // its handle, its run and the waits on it
    int started;
    int cancel; // a cancel is pending for the next synchronisation wait
    int woken;  // the wait it is blocked in has ended with result
    uint32_t result;
    uint64_t wait_addr; // the lock, key or address it waits on
    uint64_t wait_seq;  // its arrival there
    uint32_t wait_tag;  // the tag it takes the lock with
    uint64_t key_lock;  // the lock a condition-key waiter takes back
    jmp_buf exit_to;
} KThread;

typedef struct Handle {
    HandleKind kind;
    void *obj;
} Handle;

int kern_test_cv_old_order;
void (*kern_test_cv_hook)(void);

static PlatMutex K;
static PlatCond wake_cond;
static Handle handles[HANDLES_MAX];
static KThread *live[THREADS_MAX];
static uint64_t next_id = MAIN_ID, arrivals, created;
static thread_local KThread *cur;

static KThread main_thread_record;
static Cpu main_cpu;
static uint8_t *main_stack;
static uint32_t main_handle;

static volatile uint32_t *word_at(uint64_t addr)
{
    return (volatile uint32_t *)(uintptr_t)addr;
}

static uint32_t word_load(uint64_t addr)
{
    return __atomic_load_n(word_at(addr), __ATOMIC_ACQUIRE);
}

static void word_store(uint64_t addr, uint32_t v)
{
    __atomic_store_n(word_at(addr), v, __ATOMIC_RELEASE);
}

static int word_cas(uint64_t addr, uint32_t expect, uint32_t v)
{
    return __atomic_compare_exchange_n(word_at(addr), &expect, v, 0, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// The calling guest thread; a supervisor call from a host thread is a fault of its caller.
static KThread *self_thread(const char *what)
{
    if (!cur)
        rt_fatal("kern: %s from a thread that is no guest thread", what);
    return cur;
}

// --- handles -----------------------------------------------------------------------------------

static uint32_t handle_new_locked(HandleKind kind, void *obj)
{
    for (uint32_t i = 0; i < HANDLES_MAX; i++)
        if (handles[i].kind == H_FREE) {
            handles[i] = {kind, obj};
            return i + 1;
        }
    return 0;
}

static Handle *handle_at_locked(uint32_t h)
{
    if (h == 0 || h > HANDLES_MAX || handles[h - 1].kind == H_FREE)
        return NULL;
    return &handles[h - 1];
}

static KThread *thread_at_locked(uint32_t h)
{
    if (h == KERN_CURRENT_THREAD)
        return cur;
    Handle *e = handle_at_locked(h);
    return e && e->kind == H_THREAD ? (KThread *)e->obj : NULL;
}

static KEvent *event_at_locked(uint32_t h, int writable)
{
    Handle *e = handle_at_locked(h);
    if (!e || e->kind != (writable ? H_EVENT_W : H_EVENT_R))
        return NULL;
    return (KEvent *)e->obj;
}

static void thread_unref_locked(KThread *t)
{
    if (--t->refs > 0 || t == &main_thread_record)
        return;
    for (int i = 0; i < THREADS_MAX; i++)
        if (live[i] == t)
            live[i] = NULL;
    mem_kernel_free(t->tls, TLS_SIZE);
    delete t->cpu;
    delete t;
}

static void event_unref_locked(KEvent *e)
{
    if (--e->refs == 0)
        delete e;
}

// --- waiting -----------------------------------------------------------------------------------

static uint64_t deadline_of(uint64_t timeout_ns)
{
    uint64_t now = plat_now_ns();
    return timeout_ns < KERN_NO_TIMEOUT - now ? now + timeout_ns : KERN_NO_TIMEOUT;
}

// Waits for a change of the kernel's objects; 0 once the deadline has passed.
static int wait_change_locked(uint64_t deadline)
{
    if (deadline == KERN_NO_TIMEOUT) {
        plat_cond_wait(&wake_cond, &K);
        return 1;
    }
    uint64_t now = plat_now_ns();
    if (now >= deadline)
        return 0;
    plat_cond_wait_ns(&wake_cond, &K, deadline - now);
    return 1;
}

static void enqueue_locked(KThread *t, int state, uint64_t addr)
{
    t->state = state;
    t->wait_addr = addr;
    t->wait_seq = ++arrivals;
    t->woken = 0;
}

static void wake_locked(KThread *t, uint32_t result)
{
    t->result = result;
    t->woken = 1;
    t->state = KERN_STATE_RUNNING;
    plat_cond_broadcast(&wake_cond);
}

// Takes the core back for a wait that ends: without the kernel lock, which threads that hold
// cores may be waiting for.
static void core_back_locked(uint64_t *token)
{
    if (!*token)
        return;
    plat_mutex_unlock(&K);
    kern_core_back(token);
    plat_mutex_lock(&K);
}

// Blocks the enqueued thread until it is woken. The timeout applies to the state it was
// enqueued in: a condition-key waiter that was signalled waits for its lock without one.
static uint32_t block_locked(KThread *t, uint64_t timeout_ns)
{
    int state = t->state;
    uint64_t deadline = deadline_of(timeout_ns);
    uint64_t token = kern_core_away();
    while (!t->woken)
        if (!wait_change_locked(t->state == state ? deadline : KERN_NO_TIMEOUT) &&
            t->state == state) {
            t->state = KERN_STATE_RUNNING;
            t->result = KERN_TIMED_OUT;
            break;
        }
    core_back_locked(&token);
    return t->result;
}

// The waiter in that state on addr that is served first, or NULL; others counts the rest.
static KThread *first_waiter_locked(int state, uint64_t addr, int *others)
{
    KThread *best = NULL;
    int n = 0;
    for (int i = 0; i < THREADS_MAX; i++) {
        KThread *t = live[i];
        if (!t || t->state != state || t->wait_addr != addr || t->woken)
            continue;
        n++;
        if (!best || t->prio < best->prio ||
            (t->prio == best->prio && t->wait_seq < best->wait_seq))
            best = t;
    }
    if (others)
        *others = n ? n - 1 : 0;
    return best;
}

// --- threads -----------------------------------------------------------------------------------

static void thread_ended(KThread *t)
{
    plat_mutex_lock(&K);
    t->state = KERN_STATE_ENDED;
    plat_cond_broadcast(&wake_cond);
    thread_unref_locked(t);
    plat_mutex_unlock(&K);
}

// Runs the thread's body bound to its Cpu record; kern_thread_exit comes back here.
static void thread_run(KThread *t, void (*body)(KThread *t))
{
    cur = t;
    kern_bind_thread(t->cpu);
    if (!setjmp(t->exit_to))
        body(t);
    kern_bind_thread(NULL);
    cur = NULL;
    thread_ended(t);
}

static void guest_body(KThread *t)
{
    rt_call(t->cpu, t->entry, 1, t->arg);
}

static void guest_thread(void *arg)
{
    thread_run((KThread *)arg, guest_body);
}

// A cleared thread-local region whose self word holds its end, as the guest's runtime expects.
static void tls_reset(uint8_t *tls)
{
    memset(tls, 0, TLS_SIZE);
    uint64_t end = (uint64_t)(uintptr_t)(tls + TLS_SIZE);
    memcpy(tls + TLS_SELF, &end, sizeof end);
}

static uint8_t *tls_new(void)
{
    uint8_t *tls = (uint8_t *)mem_kernel_alloc(TLS_SIZE, 16);
    tls_reset(tls);
    return tls;
}

uint32_t kern_thread_create(uint64_t entry, uint64_t arg, uint64_t stack_top, int prio, int core,
                            uint32_t *handle)
{
    (void)core;
    if (prio < 0 || prio > PRIO_LOWEST)
        return 0xE001;
    KThread *t = new KThread{};
    t->cpu = new Cpu{};
    t->tls = tls_new();
    t->entry = entry;
    t->arg = arg;
    t->prio = prio;
    t->refs = 1;
    t->cpu->thread = &t->k;
    t->cpu->sp = stack_top & ~15ull;
    t->cpu->tpidrro = (uint64_t)(uintptr_t)t->tls;
    plat_mutex_lock(&K);
    int slot = 0;
    while (slot < THREADS_MAX && live[slot])
        slot++;
    uint32_t h = slot < THREADS_MAX ? handle_new_locked(H_THREAD, t) : 0;
    if (h) {
        live[slot] = t;
        t->k.handle = h;
        t->id = ++next_id;
        created++;
    }
    plat_mutex_unlock(&K);
    if (!h) {
        mem_kernel_free(t->tls, TLS_SIZE);
        delete t->cpu;
        delete t;
        return KERN_OUT_OF_HANDLES;
    }
    *handle = h;
    return KERN_OK;
}

uint32_t kern_thread_start(uint32_t handle)
{
    plat_mutex_lock(&K);
    KThread *t = thread_at_locked(handle);
    uint32_t r = !t ? KERN_INVALID_HANDLE : t->started ? KERN_INVALID_STATE : KERN_OK;
    if (r == KERN_OK) {
        t->started = 1;
        t->refs++;
    }
    plat_mutex_unlock(&K);
    if (r == KERN_OK && !plat_thread_spawn(guest_thread, t, "guest thread", 0))
        rt_fatal("kern: cannot start a host thread for guest thread %#x", handle);
    return r;
}

void kern_thread_exit(void)
{
    kern_fiber_unwind();
    longjmp(self_thread("ExitThread")->exit_to, 1);
}

void kern_thread_sleep(uint64_t ns)
{
    if (ns == 0) {
        kern_core_yield();
        return;
    }
    uint64_t token = kern_core_away();
    plat_sleep_ns(ns);
    kern_core_back(&token);
}

uint32_t kern_thread_id(uint32_t handle, uint64_t *id)
{
    plat_mutex_lock(&K);
    KThread *t = thread_at_locked(handle);
    if (t)
        *id = t->id;
    plat_mutex_unlock(&K);
    return t ? KERN_OK : KERN_INVALID_HANDLE;
}

int kern_thread_state(uint32_t handle)
{
    plat_mutex_lock(&K);
    KThread *t = thread_at_locked(handle);
    int state = t ? t->state : KERN_STATE_INVALID;
    plat_mutex_unlock(&K);
    return state;
}

uint64_t kern_threads_created(void)
{
    plat_mutex_lock(&K);
    uint64_t n = created;
    plat_mutex_unlock(&K);
    return n;
}

// --- the guest main thread ---------------------------------------------------------------------

typedef struct MainRun {
    void (*fn)(Cpu *cpu);
} MainRun;

static MainRun main_run;

static void main_body(KThread *t)
{
    main_run.fn(t->cpu);
}

static void main_thread(void *)
{
    thread_run(&main_thread_record, main_body);
}

// The main thread's record and handle are made once and kept; every run starts it afresh.
static void main_prepare(void)
{
    KThread *t = &main_thread_record;
    plat_mutex_lock(&K);
    if (!main_stack) {
        main_stack = (uint8_t *)mem_kernel_alloc(MAIN_STACK, 4096);
        t->tls = tls_new();
        main_handle = handle_new_locked(H_THREAD, t);
        int slot = 0;
        while (live[slot])
            slot++;
        live[slot] = t;
        created++;
    }
    tls_reset(t->tls);
    main_cpu = Cpu{};
    main_cpu.thread = &t->k;
    main_cpu.sp = (uint64_t)(uintptr_t)(main_stack + MAIN_STACK);
    main_cpu.tpidrro = (uint64_t)(uintptr_t)t->tls;
    uint8_t *tls = t->tls;
    *t = KThread{};
    t->k.handle = main_handle;
    t->cpu = &main_cpu;
    t->tls = tls;
    t->id = MAIN_ID;
    t->prio = 44;
    t->refs = 1;
    t->started = 1;
    plat_mutex_unlock(&K);
}

void kern_run_on_guest_main(void (*fn)(Cpu *cpu))
{
    main_prepare();
    main_run.fn = fn;
    PlatThread *t = plat_thread_new(main_thread, NULL, "guest main");
    if (!t)
        rt_fatal("kern: cannot start the guest main thread");
    plat_thread_join(t);
}

Cpu *kern_main_thread(uint32_t *handle)
{
    *handle = main_handle;
    return main_stack ? &main_cpu : NULL;
}

void kern_main_stack(uint64_t *base, uint64_t *size)
{
    *base = (uint64_t)(uintptr_t)main_stack;
    *size = main_stack ? (uint64_t)MAIN_STACK : 0;
}

// --- events, handles and synchronisation waits -------------------------------------------------

uint32_t kern_event_create(uint32_t *writable, uint32_t *readable)
{
    KEvent *e = new KEvent{0, 2};
    plat_mutex_lock(&K);
    uint32_t w = handle_new_locked(H_EVENT_W, e);
    uint32_t r = w ? handle_new_locked(H_EVENT_R, e) : 0;
    if (w && !r)
        handles[w - 1] = {H_FREE, NULL};
    plat_mutex_unlock(&K);
    if (!r) {
        delete e;
        return KERN_OUT_OF_HANDLES;
    }
    *writable = w;
    *readable = r;
    return KERN_OK;
}

uint32_t kern_event_new(void)
{
    KEvent *e = new KEvent{0, 1};
    plat_mutex_lock(&K);
    uint32_t w = handle_new_locked(H_EVENT_W, e);
    plat_mutex_unlock(&K);
    if (!w)
        delete e;
    return w;
}

uint32_t kern_event_readable(uint32_t writable)
{
    plat_mutex_lock(&K);
    KEvent *e = event_at_locked(writable, 1);
    uint32_t r = e ? handle_new_locked(H_EVENT_R, e) : 0;
    if (r)
        e->refs++;
    plat_mutex_unlock(&K);
    return r;
}

uint32_t kern_event_signal(uint32_t writable)
{
    plat_mutex_lock(&K);
    KEvent *e = event_at_locked(writable, 1);
    if (e) {
        e->signalled = 1;
        plat_cond_broadcast(&wake_cond);
    }
    plat_mutex_unlock(&K);
    return e ? KERN_OK : KERN_INVALID_HANDLE;
}

// Clears an event by either end; 0 when the handle is no event, else 1 + what was signalled.
static int event_take(uint32_t handle)
{
    plat_mutex_lock(&K);
    KEvent *e = event_at_locked(handle, 0);
    if (!e)
        e = event_at_locked(handle, 1);
    int was = e ? 1 + e->signalled : 0;
    if (e)
        e->signalled = 0;
    plat_mutex_unlock(&K);
    return was;
}

uint32_t kern_event_clear(uint32_t handle)
{
    return event_take(handle) ? KERN_OK : KERN_INVALID_HANDLE;
}

uint32_t kern_reset_signal(uint32_t handle)
{
    int was = event_take(handle);
    return !was ? KERN_INVALID_HANDLE : was == 2 ? KERN_OK : KERN_INVALID_STATE;
}

uint32_t kern_close_handle(uint32_t handle)
{
    plat_mutex_lock(&K);
    Handle *e = handle_at_locked(handle);
    Handle gone = e ? *e : Handle{H_FREE, NULL};
    if (e)
        *e = {H_FREE, NULL};
    if (gone.kind == H_THREAD)
        thread_unref_locked((KThread *)gone.obj);
    else if (gone.kind != H_FREE)
        event_unref_locked((KEvent *)gone.obj);
    plat_mutex_unlock(&K);
    return e ? KERN_OK : KERN_INVALID_HANDLE;
}

// What a synchronisation wait waits on: a readable event or a thread, held while it waits.
typedef struct SyncObj {
    KEvent *event;
    KThread *thread;
} SyncObj;

static int sync_signalled(const SyncObj *o)
{
    return o->event ? o->event->signalled : o->thread->state == KERN_STATE_ENDED;
}

static void sync_release_locked(SyncObj *objs, int n)
{
    for (int i = 0; i < n; i++)
        if (objs[i].event)
            event_unref_locked(objs[i].event);
        else
            thread_unref_locked(objs[i].thread);
}

// Takes the objects of the handles; 0 when one of them is not a readable event or a thread.
static int sync_take_locked(const uint32_t *hs, int n, SyncObj *objs)
{
    for (int i = 0; i < n; i++) {
        objs[i] = {event_at_locked(hs[i], 0), thread_at_locked(hs[i])};
        if (!objs[i].event && !objs[i].thread) {
            sync_release_locked(objs, i);
            return 0;
        }
        if (objs[i].event)
            objs[i].event->refs++;
        else
            objs[i].thread->refs++;
    }
    return 1;
}

static uint32_t sync_wait_locked(KThread *self, SyncObj *objs, int n, uint64_t timeout_ns,
                                 int32_t *index)
{
    uint64_t deadline = deadline_of(timeout_ns);
    uint64_t token = kern_core_away();
    uint32_t r = KERN_TIMED_OUT;
    self->state = KERN_STATE_SYNC;
    for (;;) {
        if (self->cancel) {
            self->cancel = 0;
            r = KERN_CANCELLED;
            break;
        }
        int i = 0;
        while (i < n && !sync_signalled(&objs[i]))
            i++;
        if (i < n) {
            *index = i;
            r = KERN_OK;
            break;
        }
        if (timeout_ns == 0 || !wait_change_locked(deadline))
            break;
    }
    self->state = KERN_STATE_RUNNING;
    core_back_locked(&token);
    return r;
}

uint32_t kern_wait_sync(const uint32_t *hs, int n, uint64_t timeout_ns, int32_t *index)
{
    if (n < 0 || n > WAIT_HANDLES_MAX)
        return OUT_OF_RANGE;
    KThread *self = self_thread("WaitSynchronization");
    SyncObj objs[WAIT_HANDLES_MAX];
    plat_mutex_lock(&K);
    uint32_t r = KERN_INVALID_HANDLE;
    if (sync_take_locked(hs, n, objs)) {
        r = sync_wait_locked(self, objs, n, timeout_ns, index);
        sync_release_locked(objs, n);
    }
    plat_mutex_unlock(&K);
    return r;
}

uint32_t kern_cancel_sync(uint32_t thread)
{
    plat_mutex_lock(&K);
    KThread *t = thread_at_locked(thread);
    if (t) {
        t->cancel = 1;
        plat_cond_broadcast(&wake_cond);
    }
    plat_mutex_unlock(&K);
    return t ? KERN_OK : KERN_INVALID_HANDLE;
}

// --- the user-mode lock and condition keys -----------------------------------------------------

uint32_t kern_lock_wait(uint32_t owner, uint64_t lock, uint32_t tag)
{
    KThread *self = self_thread("ArbitrateLock");
    plat_mutex_lock(&K);
    uint32_t r = KERN_OK;
    if (!thread_at_locked(owner)) {
        r = KERN_INVALID_HANDLE;
    } else if (word_load(lock) == (owner | KERN_LOCK_WAITERS)) {
        self->wait_tag = tag;
        enqueue_locked(self, KERN_STATE_LOCK, lock);
        r = block_locked(self, KERN_NO_TIMEOUT);
    }
    plat_mutex_unlock(&K);
    return r;
}

// Hands the lock to its first waiter, or frees it.
static void lock_hand_over_locked(uint64_t lock)
{
    int others;
    KThread *next = first_waiter_locked(KERN_STATE_LOCK, lock, &others);
    word_store(lock, next ? next->wait_tag | (others ? (uint32_t)KERN_LOCK_WAITERS : 0u) : 0);
    if (next)
        wake_locked(next, KERN_OK);
}

uint32_t kern_lock_release(uint64_t lock)
{
    plat_mutex_lock(&K);
    lock_hand_over_locked(lock);
    plat_mutex_unlock(&K);
    return KERN_OK;
}

uint32_t kern_key_wait(uint64_t lock, uint64_t key, uint32_t tag, uint64_t timeout_ns)
{
    KThread *self = self_thread("WaitProcessWideKeyAtomic");
    plat_mutex_lock(&K);
    self->wait_tag = tag;
    self->key_lock = lock;
    enqueue_locked(self, KERN_STATE_KEY, key);
    int old_order = kern_test_cv_old_order;
    if (!old_order)
        word_store(key, 1);
    lock_hand_over_locked(lock);
    if (kern_test_cv_hook)
        kern_test_cv_hook();
    if (old_order)
        word_store(key, 1);
    uint32_t r = timeout_ns == 0 ? KERN_TIMED_OUT : block_locked(self, timeout_ns);
    if (timeout_ns == 0 && self->state == KERN_STATE_KEY)
        self->state = KERN_STATE_RUNNING;
    plat_mutex_unlock(&K);
    return r;
}

// A signalled key waiter takes its lock back: at once when it is free, else as its waiter.
static void key_waiter_relock_locked(KThread *t)
{
    for (;;) {
        uint32_t w = word_load(t->key_lock);
        if (w == 0 && word_cas(t->key_lock, 0, t->wait_tag)) {
            wake_locked(t, KERN_OK);
            return;
        }
        if (w != 0 && word_cas(t->key_lock, w, w | KERN_LOCK_WAITERS)) {
            enqueue_locked(t, KERN_STATE_LOCK, t->key_lock);
            plat_cond_broadcast(&wake_cond);
            return;
        }
    }
}

uint32_t kern_key_signal(uint64_t key, int32_t count)
{
    plat_mutex_lock(&K);
    KThread *t;
    for (int32_t n = 0;
         (count <= 0 || n < count) && (t = first_waiter_locked(KERN_STATE_KEY, key, NULL)) != NULL;
         n++)
        key_waiter_relock_locked(t);
    if (!first_waiter_locked(KERN_STATE_KEY, key, NULL))
        word_store(key, 0);
    plat_mutex_unlock(&K);
    return KERN_OK;
}

// --- the address arbiter -----------------------------------------------------------------------

enum { WAIT_LESS = 0, WAIT_DECREMENT_LESS = 1, WAIT_EQUAL = 2 };
enum { SIGNAL_WAKE = 0, SIGNAL_INCREMENT_EQUAL = 1, SIGNAL_MODIFY_BY_WAITERS = 2 };

// 1 when the word meets the wait's condition (a decrementing wait has decremented it).
static int address_condition(uint64_t addr, uint32_t type, int32_t value)
{
    for (;;) {
        int32_t w = (int32_t)word_load(addr);
        if (type == WAIT_EQUAL)
            return w == value;
        if (w >= value)
            return 0;
        if (type == WAIT_LESS || word_cas(addr, (uint32_t)w, (uint32_t)(w - 1)))
            return 1;
    }
}

uint32_t kern_address_wait(uint64_t addr, uint32_t type, int32_t value, uint64_t timeout_ns)
{
    if (type > WAIT_EQUAL)
        return KERN_INVALID_ENUM;
    KThread *self = self_thread("WaitForAddress");
    plat_mutex_lock(&K);
    uint32_t r = KERN_INVALID_STATE;
    if (address_condition(addr, type, value)) {
        r = KERN_TIMED_OUT;
        if (timeout_ns != 0) {
            enqueue_locked(self, KERN_STATE_ADDRESS, addr);
            r = block_locked(self, timeout_ns);
        }
    }
    plat_mutex_unlock(&K);
    return r;
}

static int address_waiters_locked(uint64_t addr)
{
    int others;
    return first_waiter_locked(KERN_STATE_ADDRESS, addr, &others) ? others + 1 : 0;
}

static void address_wake_locked(uint64_t addr, int32_t count)
{
    KThread *t;
    for (int32_t n = 0; (count <= 0 || n < count) &&
                        (t = first_waiter_locked(KERN_STATE_ADDRESS, addr, NULL)) != NULL;
         n++)
        wake_locked(t, KERN_OK);
}

// The value a modify-by-waiters signal stores: one less while waiters stay or all are woken,
// one more with nobody to wake, unchanged when more wait than it wakes.
static int32_t modified_value(int32_t value, int32_t count, int waiters)
{
    if (waiters == 0)
        return value + 1;
    if (count <= 0 || waiters <= count)
        return value - 1;
    return value;
}

uint32_t kern_address_signal(uint64_t addr, uint32_t type, int32_t value, int32_t count)
{
    if (type > SIGNAL_MODIFY_BY_WAITERS)
        return KERN_INVALID_ENUM;
    plat_mutex_lock(&K);
    uint32_t r = KERN_OK;
    if (type != SIGNAL_WAKE) {
        int32_t next = type == SIGNAL_INCREMENT_EQUAL
                           ? value + 1
                           : modified_value(value, count, address_waiters_locked(addr));
        if (!word_cas(addr, (uint32_t)value, (uint32_t)next))
            r = KERN_INVALID_STATE;
    }
    if (r == KERN_OK)
        address_wake_locked(addr, count);
    plat_mutex_unlock(&K);
    return r;
}
