// Loading the game's modules: their lifted functions and import stubs join the dispatcher's
// modules, their symbols the loader's table, and every import is bound once, before the
// host-function registry is sealed.
//
// An import stub is lifted code of the module: it jumps, as the console's stubs do through x16,
// to the address its import was bound to, without a host call of its own.
#include <stdlib.h>
#include <string.h>

#include "core/dispatch.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/platform/platform.h"

enum : uint64_t { STUB_SIZE = 16 };

// What the loader keeps for one image. The linked-module record points at addrs and fns and
// import_stub reads targets, so the arrays are never freed.
typedef struct Loaded {
    const LdrImage *image;
    uint64_t *targets; // one per import
    LdrBinding *how;   // one per import
    uint64_t *addrs;   // lifted functions, then the stubs
    GuestFn *fns;
} Loaded;

static Loaded loaded[RT_MODULES_MAX];
// Stored only after every module is loaded and bound, so the lookups that take no lock see either
// no modules or all of them.
static int loaded_n;
// Also marks that the load has happened: it is non-null from then on, even when no folder was
// given.
static const char *loaded_from;
static PlatMutex load_lock;

// Finds the module and import whose stub starts at pc. With plt 0x5000 and 3 imports, pc 0x5020
// gives offset 0x20, below 0x30, so index 2; 0x5024 is refused because it lies inside a stub.
static const Loaded *loaded_at_stub(uint64_t pc, int *index)
{
    for (int m = 0, n = __atomic_load_n(&loaded_n, __ATOMIC_ACQUIRE); m < n; m++) {
        const LdrImage *img = loaded[m].image;
        // For a pc below plt this wraps to a huge value, so the single upper bound below rejects
        // it too.
        uint64_t off = pc - img->plt;
        if (off < STUB_SIZE * (uint64_t)img->imports_n && !(off % STUB_SIZE)) {
            *index = (int)(off / STUB_SIZE);
            return &loaded[m];
        }
    }
    return NULL;
}

// Every import stub: a tail call of the bound address.
static void import_stub(Cpu *cpu)
{
    int i = 0;
    // All stubs share this one function, so cpu->pc is the only sign of which import was called;
    // it must hold the stub's address on entry.
    const Loaded *l = loaded_at_stub(cpu->pc, &i);
    if (!l)
        rt_fatal("ldr: no import stub at %#llx", (unsigned long long)cpu->pc);
    uint64_t target = l->targets[i];
    // An unresolved import stops the program only when it is called, so a module may load with
    // imports it never uses.
    if (!target)
        rt_fatal("ldr: %s calls %s, which no module defines", l->image->code.name,
                 l->image->imports[i]);
    GuestFn fn = rt_dispatch_lookup(target);
    if (!fn)
        rt_fatal("ldr: %s import %s at %#llx has no function", l->image->code.name,
                 l->image->imports[i], (unsigned long long)target);
    cpu->x[16] = target;
    // The callee must find its own address in pc, as this stub did. x30 is left alone, so the
    // callee returns to the stub's caller.
    cpu->pc = target;
    fn(cpu);
}

static void *table(size_t n, size_t size)
{
    // calloc may return NULL for zero elements, which would look like running out of memory; a
    // module without imports therefore gets one unused element.
    void *p = calloc(n ? n : 1, size);
    if (!p)
        rt_fatal("ldr: no memory for the module tables");
    return p;
}

// Adds the module with its stubs to the layout, the linked modules and the symbols.
static void load_image(Loaded *l, const LdrImage *img)
{
    const RtModule *code = &img->code;
    uint64_t stubs_end = img->plt + STUB_SIZE * (uint64_t)img->imports_n;
    // Stubs above the last function keep the joined address table ascending, as RtModule requires.
    // Stubs may end exactly at the module's end, but not past it.
    if ((code->count && img->plt <= code->addrs[code->count - 1]) ||
        stubs_end - code->base > code->size)
        rt_fatal("ldr: the import stubs of %s do not lie above its functions inside it",
                 code->name);
    uint64_t count = code->count + (uint64_t)img->imports_n;
    l->image = img;
    l->targets = (uint64_t *)table((size_t)img->imports_n, sizeof *l->targets);
    l->how = (LdrBinding *)table((size_t)img->imports_n, sizeof *l->how);
    l->addrs = (uint64_t *)table(count, sizeof *l->addrs);
    l->fns = (GuestFn *)table(count, sizeof *l->fns);
    // The functions come first and the stubs after them, so import i sits at index code->count + i
    // in both tables.
    for (uint64_t j = 0; j < code->count; j++) {
        l->addrs[j] = code->addrs[j];
        l->fns[j] = code->fns[j];
    }
    for (int i = 0; i < img->imports_n; i++) {
        l->addrs[code->count + i] = img->plt + STUB_SIZE * (uint64_t)i;
        l->fns[code->count + i] = import_stub;
    }
    // This record may live on the stack because rt_link_module copies it; only the tables it
    // points to have to last.
    RtModule linked = {code->name, code->base, code->size, l->addrs, l->fns, count};
    if (!rt_layout_add(code->name, code->base, code->size) || !rt_link_module(&linked))
        rt_fatal("ldr: more than %d modules", (int)RT_MODULES_MAX);
    for (int e = 0; e < img->exports_n; e++)
        if (!ldr_symbol_add(img->exports[e].name, img->exports[e].addr))
            rt_fatal("ldr: more than %d symbols", (int)LDR_SYMBOLS_MAX);
}

// Needs the symbols of all modules in the table already, since both the observer and the plain
// symbol case look them up.
static void bind_imports(Loaded *l)
{
    for (int i = 0; i < l->image->imports_n; i++) {
        const char *name = l->image->imports[i];
        GuestFn fn = hostfn_override(name);
        if (fn) {
            l->how[i] = LDR_TO_OVERRIDE;
            l->targets[i] = hostfn_register(name, fn);
        } else if ((fn = hostfn_observer(name))) {
            l->how[i] = LDR_TO_OBSERVER;
            // The observer is registered with the address of the symbol it observes, which is 0
            // when no module defines that name.
            l->targets[i] = hostfn_register_observer(name, fn, ldr_symbol(name));
        } else {
            // Address 0 means that no symbol was found, and it is also the value import_stub tests
            // for before it jumps.
            l->targets[i] = ldr_symbol(name);
            l->how[i] = l->targets[i] ? LDR_TO_MODULE : LDR_UNRESOLVED;
        }
    }
}

int ldr_load_images(const char *exefs, const LdrImage *images, int n)
{
    plat_mutex_lock(&load_lock);
    // Only the first call does the work; later ones ignore their arguments and return the first
    // count.
    if (!loaded_from) {
        if (n > RT_MODULES_MAX)
            rt_fatal("ldr: %d modules, more than %d", n, (int)RT_MODULES_MAX);
        for (int m = 0; m < n; m++)
            load_image(&loaded[m], &images[m]);
        // A second pass, because a module may import a symbol from one that comes after it in the
        // images.
        for (int m = 0; m < n; m++)
            bind_imports(&loaded[m]);
        loaded_from = strdup(exefs ? exefs : "");
        // The release store publishes the filled records to the readers' acquire loads. Before it,
        // import_stub finds no module and is fatal.
        __atomic_store_n(&loaded_n, n, __ATOMIC_RELEASE);
    }
    int count = loaded_n;
    plat_mutex_unlock(&load_lock);
    return count;
}

int ldr_load(const char *exefs)
{
    int n = 0;
    const LdrImage *images = ldr_game_images(&n);
    return ldr_load_images(exefs, images, n);
}

const char *ldr_exefs(void)
{
    // Waits for a load in progress, so the result is NULL or the folder of a finished load, "" if
    // that was given none.
    plat_mutex_lock(&load_lock);
    const char *from = loaded_from;
    plat_mutex_unlock(&load_lock);
    return from;
}

uint64_t ldr_plt_stub(const char *module, const char *symbol)
{
    for (int m = 0, n = __atomic_load_n(&loaded_n, __ATOMIC_ACQUIRE); m < n; m++) {
        const LdrImage *img = loaded[m].image;
        if (strcmp(img->code.name, module))
            continue;
        for (int i = 0; i < img->imports_n; i++)
            if (!strcmp(img->imports[i], symbol))
                return img->plt + STUB_SIZE * (uint64_t)i;
    }
    return 0;
}

const LdrImage *ldr_loaded(int n)
{
    return n >= 0 && n < __atomic_load_n(&loaded_n, __ATOMIC_ACQUIRE) ? loaded[n].image : NULL;
}

// Writes how and target only when it returns a name, so a caller can count i up until NULL and
// must not read them after that.
const char *ldr_import(int index, int i, LdrBinding *how, uint64_t *target)
{
    if (index < 0 || index >= __atomic_load_n(&loaded_n, __ATOMIC_ACQUIRE))
        return NULL;
    const Loaded *l = &loaded[index];
    if (i < 0 || i >= l->image->imports_n)
        return NULL;
    *how = l->how[i];
    *target = l->targets[i];
    return l->image->imports[i];
}
