// Shared libraries loaded at run time, and the loaded modules: the executable's base and unwind
// table, and the module that holds an address.
#include "runtime/platform/platform.h"

#include "runtime/platform/linux/fd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

void *plat_lib_open(const char *name)
{
    return dlopen(name, RTLD_NOW);
}

const char *plat_lib_error(void)
{
    // The loader keeps its message per thread until the next call asks for it.
    const char *why = dlerror();
    return why ? why : "";
}

// Libraries loaded from bytes, each with the sealed memory file it was loaded from. The file stays
// open while the library is loaded: the loader knows a library by its name, and the name
// "/proc/self/fd/N" must not come back for another library while this one is in use.
typedef struct BytesLib {
    void *lib;
    int fd;
} BytesLib;

static PlatMutex bytes_lock;
static BytesLib *bytes_libs;
static size_t nbytes_libs, cap_bytes_libs;

// A memory file holding the bytes, sealed against every change; -1 on failure.
static int sealed_copy(const void *data, size_t n)
{
    int fd = memfd_create("zyq-lib", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    if (!plat_fd_write_all(fd, data, n) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int bytes_lib_add(void *lib, int fd)
{
    plat_mutex_lock(&bytes_lock);
    int ok = 1;
    if (nbytes_libs == cap_bytes_libs) {
        size_t cap = cap_bytes_libs ? 2 * cap_bytes_libs : 4;
        BytesLib *grown = (BytesLib *)realloc(bytes_libs, cap * sizeof *grown);
        ok = grown != NULL;
        if (ok) {
            bytes_libs = grown;
            cap_bytes_libs = cap;
        }
    }
    if (ok)
        bytes_libs[nbytes_libs++] = BytesLib{lib, fd};
    plat_mutex_unlock(&bytes_lock);
    return ok;
}

// The memory file of a library loaded from bytes, taken out of the table; -1 for another library.
static int bytes_lib_take(void *lib)
{
    int fd = -1;
    plat_mutex_lock(&bytes_lock);
    for (size_t i = 0; i < nbytes_libs; i++)
        if (bytes_libs[i].lib == lib) {
            fd = bytes_libs[i].fd;
            bytes_libs[i] = bytes_libs[--nbytes_libs];
            break;
        }
    plat_mutex_unlock(&bytes_lock);
    return fd;
}

void *plat_lib_open_bytes(const void *data, size_t n)
{
    int fd = sealed_copy(data, n);
    if (fd < 0)
        return NULL;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib || !bytes_lib_add(lib, fd)) {
        if (lib)
            dlclose(lib);
        close(fd);
        return NULL;
    }
    return lib;
}

void *plat_lib_sym(void *lib, const char *name)
{
    return lib ? dlsym(lib, name) : NULL;
}

void plat_lib_close(void *lib)
{
    if (!lib)
        return;
    int fd = bytes_lib_take(lib);
    dlclose(lib);
    if (fd >= 0)
        close(fd);
}

uint64_t plat_exe_base(void)
{
    Dl_info info;
    if (!dladdr((const void *)plat_exe_base, &info))
        return 0;
    return (uint64_t)(uintptr_t)info.dli_fbase;
}

// A module's base: where its loadable segment at file offset 0 starts; 0 when it has none.
static uint64_t module_base(const struct dl_phdr_info *m)
{
    for (int i = 0; i < m->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &m->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD && ph->p_offset == 0)
            return m->dlpi_addr + ph->p_vaddr;
    }
    return 0;
}

static const ElfW(Phdr) * module_segment(const struct dl_phdr_info *m, uint32_t type)
{
    for (int i = 0; i < m->dlpi_phnum; i++)
        if (m->dlpi_phdr[i].p_type == type)
            return &m->dlpi_phdr[i];
    return NULL;
}

typedef struct ExeTable {
    uint64_t base;
    const void *hdr; // the exception-frame header; NULL until found
} ExeTable;

static int find_exe_table(struct dl_phdr_info *m, size_t, void *p)
{
    ExeTable *t = (ExeTable *)p;
    if (module_base(m) != t->base)
        return 0;
    const ElfW(Phdr) *ph = module_segment(m, PT_GNU_EH_FRAME);
    if (ph)
        t->hdr = (const void *)(uintptr_t)(m->dlpi_addr + ph->p_vaddr);
    return 1;
}

size_t plat_exe_functions(PlatFnRangeFn fn, void *ctx)
{
    ExeTable t = {plat_exe_base(), NULL};
    if (!t.base)
        return 0;
    dl_iterate_phdr(find_exe_table, &t);
    if (!t.hdr)
        return 0;
    return plat_eh_frame_functions(t.hdr, t.base, fn, ctx);
}

typedef struct ModuleQuery {
    uint64_t addr;
    char *name;
    size_t cap;
    uint64_t *base;
    int found;
} ModuleQuery;

static bool module_holds(const struct dl_phdr_info *m, uint64_t addr)
{
    for (int i = 0; i < m->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &m->dlpi_phdr[i];
        uint64_t start = m->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && addr >= start && addr - start < ph->p_memsz)
            return true;
    }
    return false;
}

// The loader names the executable with an empty text, so its file name comes from its path.
static int module_name(const struct dl_phdr_info *m, char *name, size_t cap)
{
    char exe[4096];
    const char *path = m->dlpi_name;
    if (!path || !path[0]) {
        if (!plat_exe_path(exe, sizeof exe))
            return 0;
        path = exe;
    }
    const char *slash = strrchr(path, '/');
    const char *file = slash ? slash + 1 : path;
    size_t n = strlen(file);
    if (n >= cap)
        return 0;
    memcpy(name, file, n + 1);
    return 1;
}

static int find_module(struct dl_phdr_info *m, size_t, void *p)
{
    ModuleQuery *q = (ModuleQuery *)p;
    if (!module_holds(m, q->addr))
        return 0;
    q->found = module_name(m, q->name, q->cap);
    if (q->found && q->base)
        *q->base = module_base(m);
    return 1;
}

int plat_module_of(uint64_t addr, char *name, size_t cap, uint64_t *base)
{
    ModuleQuery q = {addr, name, cap, base, 0};
    dl_iterate_phdr(find_module, &q);
    return q.found;
}
