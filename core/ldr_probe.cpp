// The loader's probe (--probe-loader): loads the game's modules and checks what the loader made
// of them: every symbol a module defines has a lifted function, every import is bound, and every
// import stub is lifted code of its module that the loader names.
#include <stdio.h>
#include <string.h>

#include "core/dispatch.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/probe_check.h"

// Indexed by LdrBinding, so the order must follow the enumerators.
static const char *const binding_names[] = {"override", "observer", "module", "unresolved"};

// Checks each import of module m and counts the bindings by kind in counts, which the caller must
// have zeroed. The loop ends at the NULL that ldr_import returns past the last import.
static void probe_imports(ProbeTally *t, int m, const LdrImage *img, int counts[4])
{
    LdrBinding how;
    uint64_t target;
    const char *name;
    for (int i = 0; (name = ldr_import(m, i, &how, &target)); i++) {
        counts[how]++;
        uint64_t stub = ldr_plt_stub(img->code.name, name);
        char at[96];
        // A stub that was not found is 0 and is described as a bare number, so the name comparison
        // below fails as well.
        ldr_describe(stub, at, sizeof at);
        size_t len = strlen(img->code.name);
        probe_check(t, how != LDR_UNRESOLVED, "  FAIL: %s imports %s, which nothing defines",
                    img->code.name, name);
        // The "+" must follow the name directly, else a module "main" would accept a description
        // beginning "main2+". It is read only once the name has matched, so the index stays inside
        // the text.
        probe_check(t,
                    stub && rt_dispatch_lookup(stub) && !strncmp(at, img->code.name, len) &&
                        at[len] == '+',
                    "  FAIL: %s: the stub of %s at %s is no lifted code of the module",
                    img->code.name, name, at);
        // An unresolved import has already failed the first check and has target 0, so it is not
        // counted as a second failure here.
        probe_check(t, how == LDR_UNRESOLVED || rt_dispatch_lookup(target),
                    "  FAIL: %s: %s is bound to %#llx (%s), where no function is", img->code.name,
                    name, (unsigned long long)target, binding_names[how]);
    }
}

int probe_loader(void)
{
    ProbeTally t = {0, 0};
    const char *exefs = rt_config()->exefs;
    int n = ldr_load(exefs);
    // Loading registers the window slots of overrides and observers, so the registry can be sealed
    // only now.
    hostfn_seal();
    printf("loader: %d modules of %s\n", n, exefs ? exefs : "(no exefs folder)");
    probe_check(&t, n > 0, "  FAIL: no module was loaded");
    for (int m = 0; m < n; m++) {
        const LdrImage *img = ldr_loaded(m);
        probe_check(&t, ldr_module_named(img->code.name) != NULL, "  FAIL: %s is not in the layout",
                    img->code.name);
        // An export without a function at its address would leave the imports bound to it with
        // nothing to run.
        for (int e = 0; e < img->exports_n; e++)
            probe_check(&t, rt_dispatch_lookup(img->exports[e].addr) != NULL,
                        "  FAIL: %s defines %s at %#llx, where no function is", img->code.name,
                        img->exports[e].name, (unsigned long long)img->exports[e].addr);
        // One counter for each LdrBinding value, started afresh for each module.
        int counts[4] = {0, 0, 0, 0};
        probe_imports(&t, m, img, counts);
        printf("module %s: %#llx+%#llx, %llu functions, %d symbols, %d imports (%d to overrides, "
               "%d to observers, %d to modules, %d unresolved)\n",
               img->code.name, (unsigned long long)img->code.base,
               (unsigned long long)img->code.size, (unsigned long long)img->code.count,
               img->exports_n, img->imports_n, counts[0], counts[1], counts[2], counts[3]);
    }
    if (t.failures)
        printf("probe-loader: FAILED (%u of %u checks)\n", t.failures, t.checks);
    else
        printf("probe-loader: passed\n");
    fflush(stdout);
    return t.failures ? 1 : 0;
}
