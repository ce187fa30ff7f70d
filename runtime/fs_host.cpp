// The game's file-system calls (nn::fs) served from host folders: save data (through the working
// copy and commits of fs_save), temporary and cache storage from the profile folder, add-on
// content from the packs beside the RomFS folder, and every RomFS path and handle handed to the
// RomFS layer. Guest pointers are host pointers; results are the console's codes in x0.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/mem.h"
#include "core/mods.h"
#include "core/prompts.h"
#include "core/romfs.h"
#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"

enum { M_FREE = 0, M_SAVE = 1, M_TEMP = 2, M_CACHE = 3, M_SAVE_RO = 4, M_AOC = 5 };

enum : uint32_t {
    MOUNTS = 16,
    MOUNT_NAME_MAX = 31,
    FILES = 1024,
    DIRS = 256,
    CACHE_LISTS = 64,
    CACHE_LIST_MAX = 64, // cache storages one list shows
    AOC_MAX = 255,
    AOC_PORT_PACK = 98,
    AOC_NOT_SEARCHED = 5, // a pack folder of this index does not hide the port's pack
    AOC_CACHE_SIZE = 4096,
};

enum : uint64_t {
    FILE_HANDLE_BASE = 0x200000000,
    DIR_HANDLE_BASE = 0x300000000,
    CACHE_LIST_HANDLE_BASE = 0x400000000,
};

enum { FS_OPEN_READ = 1, FS_OPEN_WRITE = 2, FS_OPEN_APPEND = 4, FS_OPEN_MODES = 7 };
enum { DIR_OPEN_DIRS = 1, DIR_OPEN_FILES = 2 };
enum { FS_ENTRY_DIRECTORY = 0, FS_ENTRY_FILE = 1 };

// The guest's DirectoryEntry and CacheStorageInfo records.
enum : size_t {
    ENTRY_NAME_MAX = 768,
    ENTRY_TYPE_AT = 772,
    ENTRY_SIZE_AT = 776,
    ENTRY_BYTES = 784,
    CACHE_INFO_BYTES = 32,
};

static const uint64_t READ_PIECE = 0x40000000; // 1 GiB

typedef struct Mount {
    int kind;
    char name[MOUNT_NAME_MAX + 1];
    char root[FS_PATH_CAP];
    int aoc; // the add-on content index of an M_AOC mount
} Mount;

typedef struct File {
    PlatFile h; // NULL: free slot
    int mode;
    int save; // opened for writing on the save's working copy
} File;

typedef struct Dir {
    Listing entries;
    int next;
    int mode;
    int used;
} Dir;

typedef struct CacheList {
    int list[CACHE_LIST_MAX];
    int count;
    int next;
    int used;
} CacheList;

// A guest path resolved: the host path with the kind, and pack index of the mount it is on, and
// whether it is the mount's root.
typedef struct Resolved {
    char host[FS_PATH_CAP];
    int kind;
    int aoc;
    int root;
} Resolved;

// The table lock guards the four tables: exclusive to take or free a slot and to change a mount,
// shared for look-ups. Host file operations run outside it. Lock order: tx_lock, then this.
static PlatMutex lock;
static Mount mounts[MOUNTS];
static File files[FILES];
static Dir dirs[DIRS];
static CacheList cache_lists[CACHE_LISTS];

static void *guest(uint64_t addr)
{
    return (void *)(uintptr_t)addr;
}

static const char *guest_text(uint64_t addr)
{
    return (const char *)(uintptr_t)addr;
}

static uint32_t fs_result(int st)
{
    switch (st) {
    case PLAT_FS_OK:
        return FS_OK;
    case PLAT_FS_NOT_FOUND:
        return FS_NOT_FOUND;
    case PLAT_FS_EXISTS:
        return FS_EXISTS;
    case PLAT_FS_NOT_EMPTY:
        return FS_NOT_EMPTY;
    default:
        return FS_BAD_ARGUMENT;
    }
}

// --- path resolution -----------------------------------------------------------------------------

// A component of a host path: no trailing blank or ".", no control byte and none of the
// characters other systems refuse in names.
static int component_ok(const char *p, size_t n)
{
    if (p[n - 1] == ' ' || p[n - 1] == '.')
        return 0;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)p[i] < 0x20 || strchr("\\:*?\"<>|", p[i]))
            return 0;
    return 1;
}

// Copies the mount's kind, root and pack index; M_FREE when no mount has that name.
static int mount_find(const char *name, size_t len, char *root, int *aoc)
{
    int kind = M_FREE;
    plat_mutex_lock_shared(&lock);
    for (const Mount &m : mounts) {
        if (m.kind == M_FREE || strlen(m.name) != len || memcmp(m.name, name, len))
            continue;
        kind = m.kind;
        if (root)
            memcpy(root, m.root, sizeof m.root);
        if (aoc)
            *aoc = m.aoc;
        break;
    }
    plat_mutex_unlock_shared(&lock);
    return kind;
}

// Joins the components of rest, which runs of "/" separate, with single "/" into out (FS_PATH_CAP
// bytes); 0 for a "\" anywhere, a component "." or "..", one that strict refuses as a host name,
// or a result that does not fit.
static int components_join(const char *rest, int strict, char *out)
{
    if (strchr(rest, '\\'))
        return 0;
    size_t off = 0;
    while (*rest) {
        size_t n = strcspn(rest, "/");
        if ((n == 1 && rest[0] == '.') || (n == 2 && rest[0] == '.' && rest[1] == '.'))
            return 0;
        if ((strict && !component_ok(rest, n)) || off + (off > 0) + n >= FS_PATH_CAP)
            return 0;
        if (off)
            out[off++] = '/';
        memcpy(out + off, rest, n);
        off += n;
        rest += n;
        while (*rest == '/')
            rest++;
    }
    out[off] = 0;
    return 1;
}

// "mount:/" and the rest: the host path under the mount's root. The kind is filled once the
// mount is known, even when the rest proves malformed.
static uint32_t host_path_kind(const char *path, Resolved *r)
{
    r->kind = M_FREE;
    r->aoc = 0;
    r->root = 0;
    const char *colon = path ? strchr(path, ':') : NULL;
    if (!colon || colon[1] != '/')
        return FS_BAD_PATH;
    char root[FS_PATH_CAP], rel[FS_PATH_CAP];
    r->kind = mount_find(path, (size_t)(colon - path), root, &r->aoc);
    if (r->kind == M_FREE)
        return FS_NOT_FOUND;
    const char *rest = colon + 1;
    while (*rest == '/')
        rest++;
    r->root = !*rest;
    if (r->root)
        return fs_path(r->host, "%s", root) ? FS_OK : FS_BAD_PATH;
    if (!components_join(rest, 1, rel))
        return FS_BAD_PATH;
    return fs_path(r->host, "%s/%s", root, rel) ? FS_OK : FS_BAD_PATH;
}

// Resolves a path that is about to be changed. A change on the save's working copy is a save
// change of that path, begun here (held is set; change_done ends it); read-only mounts refuse.
static uint32_t save_change_path(const char *path, Resolved *r, int *held)
{
    *held = 0;
    uint32_t result = host_path_kind(path, r);
    if (result)
        return result;
    if (r->kind == M_SAVE_RO || r->kind == M_AOC)
        return FS_READ_ONLY;
    if (r->kind == M_SAVE) {
        save_touched();
        save_touch_path(r->host);
        *held = 1;
    }
    return FS_OK;
}

static uint32_t change_done(int held, uint32_t result)
{
    if (held)
        save_change_end();
    return result;
}

// --- add-on content ------------------------------------------------------------------------------

// The pack folder of an index: "../aoc/<index>" beside the RomFS folder; 0 when it does not fit.
static int aoc_folder(int index, char *out)
{
    return fs_path(out, "%s/../aoc/%d", rt_config()->romfs, index);
}

static int aoc_present(int index)
{
    char path[FS_PATH_CAP];
    return aoc_folder(index, path) && plat_dir_exists(path);
}

int fs_aoc_port_pack(void)
{
    for (int i = 1; i <= (int)AOC_MAX; i++)
        if (i != AOC_NOT_SEARCHED && aoc_present(i))
            return 0;
    return prompts_possible();
}

int fs_aoc_list(int32_t *out, int offset, int count)
{
    int port = fs_aoc_port_pack(), seen = 0, listed = 0;
    for (int i = 1; i <= (int)AOC_MAX && (!out || listed < count); i++) {
        if (!aoc_present(i) && !(i == AOC_PORT_PACK && port))
            continue;
        if (seen++ < offset)
            continue;
        if (out)
            out[listed] = i;
        listed++;
    }
    return listed;
}

// The path after the colon as a relative path of a pack; 0 when it is empty or malformed.
static int aoc_relative(const char *path, char *out)
{
    const char *p = strchr(path, ':') + 1;
    while (*p == '/')
        p++;
    return *p && components_join(p, 0, out);
}

// The prompts module's file for a path of an add-on content mount.
static int prompts_aoc_path(const char *path, const Resolved *r, char *out)
{
    char rel[FS_PATH_CAP];
    return r->kind == M_AOC && aoc_relative(path, rel) && prompts_file(rel, out, FS_PATH_CAP);
}

// A mod's file or folder for a path of an add-on content mount. The port's pack takes a mod's
// file only for a path the prompts serve, from the first pack index that supplies it.
static int mod_aoc_path(const char *path, const Resolved *r, char *out, int *is_folder)
{
    char rel[FS_PATH_CAP], prompt[FS_PATH_CAP];
    if (r->kind != M_AOC || !aoc_relative(path, rel))
        return 0;
    if (r->aoc != AOC_PORT_PACK)
        return mods_aoc_file(r->aoc, rel, out, FS_PATH_CAP, is_folder);
    if (!prompts_aoc_path(path, r, prompt))
        return 0;
    for (int i = 1; i <= (int)AOC_MAX; i++)
        if (i != AOC_NOT_SEARCHED && mods_aoc_file(i, rel, out, FS_PATH_CAP, is_folder))
            return 1;
    return 0;
}

// --- mounts --------------------------------------------------------------------------------------

static uint32_t mount_add(const char *name, int kind, const char *root, int aoc)
{
    size_t n = name ? strlen(name) : 0;
    if (!n || n > MOUNT_NAME_MAX || strpbrk(name, ":/"))
        return FS_BAD_ARGUMENT;
    if (strlen(root) >= FS_PATH_CAP) {
        rt_log("fs: the folder of mount %s is too long: %s", name, root);
        return FS_BAD_ARGUMENT;
    }
    char owned[MOUNT_NAME_MAX + 2];
    snprintf(owned, sizeof owned, "%s:", name);
    if (romfs_owns(owned))
        return FS_EXISTS;
    plat_mutex_lock(&lock);
    Mount *free_slot = NULL;
    for (Mount &m : mounts) {
        if (m.kind != M_FREE && !strcmp(m.name, name)) {
            plat_mutex_unlock(&lock);
            return FS_EXISTS;
        }
        if (m.kind == M_FREE && !free_slot)
            free_slot = &m;
    }
    if (!free_slot)
        rt_fatal("fs mount table full");
    free_slot->kind = kind;
    memcpy(free_slot->name, name, n + 1);
    memcpy(free_slot->root, root, strlen(root) + 1);
    free_slot->aoc = aoc;
    plat_mutex_unlock(&lock);
    rt_log("fs mount %s: -> %s", name, root);
    return FS_OK;
}

void fs_mounts_drop_save(void)
{
    plat_mutex_lock(&lock);
    for (Mount &m : mounts)
        if (m.kind == M_SAVE)
            m = {};
    plat_mutex_unlock(&lock);
}

// 1 when the guest's user id is the local user's, all 16 bytes.
static int uid_local(uint64_t addr)
{
    if (!addr)
        return 0;
    uint64_t local[2];
    account_uid(local);
    return !memcmp(guest(addr), local, sizeof local);
}

// nn::fs::MountSaveData(char const*, nn::account::Uid const&)
static void ov_mount_save(Cpu *cpu)
{
    storage_start();
    if (!uid_local(cpu->x[1])) {
        cpu->x[0] = FS_NO_SUCH_DATA;
        return;
    }
    save_tx_lock();
    save_mount_begin_locked();
    uint32_t result = mount_add(guest_text(cpu->x[0]), M_SAVE, save_work_path(), 0);
    save_mount_end_locked(result == FS_OK);
    save_tx_unlock();
    cpu->x[0] = result;
}

static int save_is_ours(uint64_t application, uint64_t uid)
{
    return application == rt_title_id() && uid_local(uid);
}

// nn::fs::MountSaveDataReadOnly(char const*, nn::ApplicationId, nn::account::Uid const&)
static void ov_mount_save_ro(Cpu *cpu)
{
    storage_start();
    cpu->x[0] = save_is_ours(cpu->x[1], cpu->x[2])
                    ? mount_add(guest_text(cpu->x[0]), M_SAVE_RO, save_root_path(), 0)
                    : FS_NO_SUCH_DATA;
}

// nn::fs::IsSaveDataExisting(nn::ApplicationId, nn::account::Uid const&): bool.
static void ov_save_exists(Cpu *cpu)
{
    storage_start();
    cpu->x[0] = (uint64_t)save_is_ours(cpu->x[0], cpu->x[1]);
}

// nn::fs::IsSaveDataExisting(nn::account::Uid const&): bool.
static void ov_save_exists_own(Cpu *cpu)
{
    storage_start();
    cpu->x[0] = (uint64_t)uid_local(cpu->x[0]);
}

// nn::fs::EnsureSaveData(nn::account::Uid const&): the save folder is made by the storage start.
static void ov_ensure_save(Cpu *cpu)
{
    cpu->x[0] = uid_local(cpu->x[0]) ? FS_OK : FS_NO_SUCH_DATA;
}

// nn::fs::MountTemporaryStorage(char const*)
static void ov_mount_temp(Cpu *cpu)
{
    storage_start();
    char root[FS_PATH_CAP];
    cpu->x[0] = fs_path(root, "%s/temp", fs_profile_dir())
                    ? mount_add(guest_text(cpu->x[0]), M_TEMP, root, 0)
                    : FS_BAD_ARGUMENT;
}

// Frees the named mount; its kind, or M_FREE when there is none.
static int mount_remove(const char *name)
{
    int kind = M_FREE;
    plat_mutex_lock(&lock);
    for (Mount &m : mounts) {
        if (m.kind == M_FREE || strcmp(m.name, name))
            continue;
        kind = m.kind;
        m = {};
        break;
    }
    plat_mutex_unlock(&lock);
    return kind;
}

// nn::fs::Unmount(char const*): void. Open files and folders of the mount stay usable.
static void ov_unmount(Cpu *cpu)
{
    const char *name = guest_text(cpu->x[0]);
    save_commit_wait();
    save_tx_lock();
    int kind = name ? mount_remove(name) : M_FREE;
    if (kind == M_SAVE)
        save_unmount_locked();
    save_tx_unlock();
    if (kind != M_FREE) {
        rt_log("fs unmount %s", name);
        return;
    }
    size_t n = name ? strlen(name) : 0;
    char owned[MOUNT_NAME_MAX + 2];
    if (n >= 1 && n <= MOUNT_NAME_MAX) {
        snprintf(owned, sizeof owned, "%s:", name);
        if (romfs_owns(owned))
            return;
    }
    rt_fatal("fs: unmount of unknown mount %s", name ? name : "(null)");
}

// nn::fs::Commit(char const*) and nn::fs::CommitSaveData(char const*): the save mount commits;
// on any other mount every file open for writing is flushed.
static void ov_commit(Cpu *cpu)
{
    const char *name = guest_text(cpu->x[0]);
    int kind = name ? mount_find(name, strlen(name), NULL, NULL) : M_FREE;
    if (kind == M_FREE) {
        cpu->x[0] = FS_NOT_FOUND;
        return;
    }
    if (kind == M_SAVE) {
        cpu->x[0] = save_commit();
        return;
    }
    PlatFile open[FILES];
    uint32_t n = 0;
    plat_mutex_lock_shared(&lock);
    for (const File &f : files)
        if (f.h && (f.mode & FS_OPEN_WRITE))
            open[n++] = f.h;
    plat_mutex_unlock_shared(&lock);
    for (uint32_t i = 0; i < n; i++)
        plat_file_fsync(open[i]);
    cpu->x[0] = FS_OK;
}

// nn::fs::MountAddOnContent(char const*, int, void*, unsigned long): the cache is not needed.
static void ov_mount_aoc(Cpu *cpu)
{
    int index = (int)cpu->x[1];
    char root[FS_PATH_CAP];
    int known = index >= 1 && index <= (int)AOC_MAX;
    if (known && !aoc_folder(index, root)) {
        rt_log("fs: the folder of add-on content pack %d does not fit a path", index);
        known = 0;
    }
    int ok = known && (plat_dir_exists(root) || (index == AOC_PORT_PACK && fs_aoc_port_pack()));
    cpu->x[0] = ok ? mount_add(guest_text(cpu->x[0]), M_AOC, root, index) : FS_NO_SUCH_DATA;
}

// nn::fs::QueryMountAddOnContentCacheSize(unsigned long*, int)
static void ov_query_aoc_cache(Cpu *cpu)
{
    uint64_t *out = (uint64_t *)guest(cpu->x[0]);
    if (out)
        *out = AOC_CACHE_SIZE;
    cpu->x[0] = out ? FS_OK : FS_BAD_ARGUMENT;
}

// --- cache storage -------------------------------------------------------------------------------

static int cache_folder(int index, char *out)
{
    return fs_path(out, "%s/cache/%d", fs_profile_dir(), index);
}

// nn::fs::CreateCacheStorage(int, long, long): the sizes are not kept.
static void ov_create_cache(Cpu *cpu)
{
    storage_start();
    int index = (int)cpu->x[0];
    char path[FS_PATH_CAP];
    if (index < 0 || (int64_t)cpu->x[1] < 0 || (int64_t)cpu->x[2] < 0 || !cache_folder(index, path))
        cpu->x[0] = FS_BAD_ARGUMENT;
    else
        cpu->x[0] = fs_result(plat_fs_mkdir(path));
}

// nn::fs::DeleteCacheStorage(int)
static void ov_delete_cache(Cpu *cpu)
{
    storage_start();
    char path[FS_PATH_CAP];
    cpu->x[0] = cache_folder((int)cpu->x[0], path) && !remove_tree(path) ? FS_OK : FS_NO_SUCH_DATA;
}

// nn::fs::MountCacheStorage(char const*, int)
static void ov_mount_cache(Cpu *cpu)
{
    storage_start();
    char path[FS_PATH_CAP];
    cpu->x[0] = cache_folder((int)cpu->x[1], path) && plat_dir_exists(path)
                    ? mount_add(guest_text(cpu->x[0]), M_CACHE, path, 0)
                    : FS_NO_SUCH_DATA;
}

// The index a cache folder's whole name gives, or -1 for a name that is no decimal number.
static int cache_index(const char *name)
{
    long v = 0;
    if (!*name)
        return -1;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9' || v > (INT_MAX - (*p - '0')) / 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    return (int)v;
}

static void cache_list_fill(CacheList *c)
{
    char path[FS_PATH_CAP];
    Listing l = {};
    if (fs_path(path, "%s/cache", fs_profile_dir()))
        listing_read(path, &l);
    for (int i = 0; i < l.n && c->count < (int)CACHE_LIST_MAX; i++) {
        int index = l.e[i].kind == PLAT_FS_DIR ? cache_index(l.e[i].name) : -1;
        if (index >= 0)
            c->list[c->count++] = index;
    }
    listing_free(&l);
}

// nn::fs::OpenCacheStorageList(nn::fs::CacheStorageListHandle*): the handle is a slot of the
// list table, never a host address.
static void ov_open_cache_list(Cpu *cpu)
{
    storage_start();
    uint64_t *out = (uint64_t *)guest(cpu->x[0]);
    if (!out) {
        cpu->x[0] = FS_BAD_ARGUMENT;
        return;
    }
    CacheList c = {};
    cache_list_fill(&c);
    c.used = 1;
    plat_mutex_lock(&lock);
    for (uint32_t i = 0; i < CACHE_LISTS; i++) {
        if (cache_lists[i].used)
            continue;
        cache_lists[i] = c;
        plat_mutex_unlock(&lock);
        *out = CACHE_LIST_HANDLE_BASE + i;
        cpu->x[0] = FS_OK;
        return;
    }
    plat_mutex_unlock(&lock);
    rt_fatal("fs: cache storage list table full (%d)", (int)CACHE_LISTS);
}

// nn::fs::ReadCacheStorageList(int*, nn::fs::CacheStorageInfo*, nn::fs::CacheStorageListHandle,
// int)
static void ov_read_cache_list(Cpu *cpu)
{
    int32_t *count = (int32_t *)guest(cpu->x[0]);
    uint8_t *infos = (uint8_t *)guest(cpu->x[1]);
    uint64_t slot = cpu->x[2] - CACHE_LIST_HANDLE_BASE;
    int max = (int)cpu->x[3];
    if (max < 0 || !count || slot >= CACHE_LISTS || (!infos && max > 0)) {
        cpu->x[0] = FS_BAD_ARGUMENT;
        return;
    }
    plat_mutex_lock(&lock);
    CacheList *c = &cache_lists[slot];
    int n = 0;
    if (c->used) {
        for (; n < max && c->next < c->count; n++, c->next++) {
            uint8_t *info = infos + (size_t)n * CACHE_INFO_BYTES;
            memset(info, 0, CACHE_INFO_BYTES);
            memcpy(info, &c->list[c->next], sizeof(int32_t));
        }
    }
    int used = c->used;
    plat_mutex_unlock(&lock);
    if (used)
        *count = n;
    cpu->x[0] = used ? FS_OK : FS_BAD_ARGUMENT;
}

// nn::fs::CloseCacheStorageList(nn::fs::CacheStorageListHandle): void.
static void ov_close_cache_list(Cpu *cpu)
{
    uint64_t slot = cpu->x[0] - CACHE_LIST_HANDLE_BASE;
    int used = 0;
    plat_mutex_lock(&lock);
    if (slot < CACHE_LISTS) {
        used = cache_lists[slot].used;
        cache_lists[slot] = {};
    }
    plat_mutex_unlock(&lock);
    if (!used)
        rt_fatal("fs: close of invalid cache storage list handle %#llx",
                 (unsigned long long)cpu->x[0]);
}

// --- files ---------------------------------------------------------------------------------------

// A copy of the slot of an open file handle; 0 for a handle that is not open.
static int file_of(uint64_t handle, File *out)
{
    uint64_t slot = handle - FILE_HANDLE_BASE;
    if (slot >= FILES)
        return 0;
    plat_mutex_lock_shared(&lock);
    *out = files[slot];
    plat_mutex_unlock_shared(&lock);
    return out->h != NULL;
}

static uint64_t file_slot_take(PlatFile h, int mode, int save)
{
    plat_mutex_lock(&lock);
    for (uint32_t i = 0; i < FILES; i++) {
        if (files[i].h)
            continue;
        files[i] = {h, mode, save};
        plat_mutex_unlock(&lock);
        return FILE_HANDLE_BASE + i;
    }
    plat_mutex_unlock(&lock);
    rt_fatal("fs: host file handle table full (%d)", (int)FILES);
}

// Add-on content paths may be served by the prompts module or, winning over it, a mod's file.
static void aoc_redirect(const char *path, Resolved *r)
{
    char other[FS_PATH_CAP];
    int is_folder = 0;
    if (prompts_aoc_path(path, r, other)) {
        memcpy(r->host, other, sizeof other);
        fs_trace("read from the prompts", r->host);
    }
    if (mod_aoc_path(path, r, other, &is_folder) && !is_folder) {
        memcpy(r->host, other, sizeof other);
        fs_trace("read from a mod", r->host);
    }
}

static uint32_t open_file(uint64_t *out, const char *path, int mode)
{
    fs_trace(mode & FS_OPEN_WRITE ? "write" : "read", path ? path : "(null)");
    if (mode < 0 || mode > FS_OPEN_MODES || !out || !(mode & (FS_OPEN_READ | FS_OPEN_WRITE)))
        return FS_BAD_ARGUMENT;
    Resolved r;
    uint32_t result = host_path_kind(path, &r);
    if (result)
        return result;
    if (r.kind == M_AOC)
        aoc_redirect(path, &r);
    if (plat_fs_kind(r.host) != PLAT_FS_FILE)
        return FS_NOT_FOUND;
    int write = (mode & FS_OPEN_WRITE) != 0;
    if (write && (r.kind == M_SAVE_RO || r.kind == M_AOC))
        return FS_READ_ONLY;
    int st = PLAT_FS_OK;
    PlatFile h = plat_fs_open(r.host, write, &st);
    if (!h)
        return fs_result(st);
    int save = write && r.kind == M_SAVE;
    *out = file_slot_take(h, mode, save);
    if (save) {
        save_writer_opened();
        save_touched();
        save_touch_file(h);
        save_change_end();
    }
    return FS_OK;
}

// nn::fs::OpenFile(nn::fs::FileHandle*, char const*, int)
static void ov_open_file(Cpu *cpu)
{
    uint64_t *out = (uint64_t *)guest(cpu->x[0]);
    const char *path = guest_text(cpu->x[1]);
    int mode = (int)cpu->x[2];
    cpu->x[0] = romfs_owns(path) ? romfs_open(out, path, mode) : open_file(out, path, mode);
}

// nn::fs::GetFileSize(long*, nn::fs::FileHandle)
static void ov_file_size(Cpu *cpu)
{
    int64_t *out = (int64_t *)guest(cpu->x[0]);
    if (romfs_handle(cpu->x[1])) {
        cpu->x[0] = romfs_size(out, cpu->x[1]);
        return;
    }
    File f;
    PlatFileId id;
    if (!out || !file_of(cpu->x[1], &f) || !plat_file_id(f.h, &id)) {
        cpu->x[0] = FS_BAD_ARGUMENT;
        return;
    }
    *out = (int64_t)id.size;
    cpu->x[0] = FS_OK;
}

// nn::fs::CloseFile(nn::fs::FileHandle): void. A save writer's close is a save change.
static void ov_close_file(Cpu *cpu)
{
    uint64_t handle = cpu->x[0];
    if (romfs_handle(handle)) {
        romfs_close(handle);
        return;
    }
    uint64_t slot = handle - FILE_HANDLE_BASE;
    File f = {};
    plat_mutex_lock(&lock);
    if (slot < FILES) {
        f = files[slot];
        files[slot] = {};
    }
    plat_mutex_unlock(&lock);
    if (!f.h)
        rt_fatal("fs: close of invalid file handle %#llx", (unsigned long long)handle);
    if (!f.save) {
        plat_file_close(f.h);
        return;
    }
    save_touched();
    plat_file_close(f.h);
    save_change_end();
    save_writer_closed();
}

// nn::fs::GetEntryType(nn::fs::DirectoryEntryType*, char const*)
static void ov_entry_type(Cpu *cpu)
{
    uint32_t *out = (uint32_t *)guest(cpu->x[0]);
    const char *path = guest_text(cpu->x[1]);
    if (romfs_owns(path)) {
        cpu->x[0] = romfs_entry_type(out, path);
        return;
    }
    Resolved r;
    uint32_t result = host_path_kind(path, &r);
    if (result || !out) {
        cpu->x[0] = result ? result : FS_BAD_ARGUMENT;
        return;
    }
    int kind = plat_fs_kind(r.host);
    char other[FS_PATH_CAP];
    int is_folder = 0;
    if (prompts_aoc_path(path, &r, other))
        kind = PLAT_FS_FILE;
    if (mod_aoc_path(path, &r, other, &is_folder))
        kind = is_folder ? PLAT_FS_DIR : PLAT_FS_FILE;
    if (kind == PLAT_FS_MISSING) {
        cpu->x[0] = FS_NOT_FOUND;
        return;
    }
    *out = kind == PLAT_FS_DIR ? FS_ENTRY_DIRECTORY : FS_ENTRY_FILE;
    cpu->x[0] = FS_OK;
}

// The three ReadFile forms: reads at the offset straight into the guest's buffer.
static uint32_t read_file(uint64_t *out, uint64_t handle, int64_t offset, uint8_t *buffer,
                          uint64_t size)
{
    if (romfs_handle(handle))
        return romfs_read(out, handle, offset, buffer, size);
    File f;
    if (offset < 0 || !out || handle - FILE_HANDLE_BASE >= FILES || (!buffer && size) ||
        !file_of(handle, &f))
        return FS_BAD_ARGUMENT;
    if (!(f.mode & FS_OPEN_READ))
        return FS_WRONG_MODE;
    uint64_t done = 0;
    while (done < size) {
        uint32_t piece = (uint32_t)(size - done < READ_PIECE ? size - done : READ_PIECE);
        uint64_t at = (uint64_t)(uintptr_t)(buffer + done);
        mem_read_begin(at, piece);
        int64_t k = plat_file_pread(f.h, buffer + done, piece, (uint64_t)offset + done);
        mem_read_end(at, piece);
        if (k == -2)
            rt_log("fs: read of %u bytes into %p refused: the buffer is not writable", piece,
                   (void *)(buffer + done));
        if (k < 0)
            rt_fatal("fs: host save read failure");
        if (k == 0)
            break;
        done += (uint64_t)k;
    }
    *out = done;
    return FS_OK;
}

// nn::fs::ReadFile(unsigned long*, nn::fs::FileHandle, long, void*, unsigned long)
static void ov_read_file(Cpu *cpu)
{
    cpu->x[0] = read_file((uint64_t *)guest(cpu->x[0]), cpu->x[1], (int64_t)cpu->x[2],
                          (uint8_t *)guest(cpu->x[3]), cpu->x[4]);
}

// The same with a nn::fs::ReadOption const&, which changes nothing here.
static void ov_read_options(Cpu *cpu)
{
    ov_read_file(cpu);
}

// nn::fs::ReadFile(nn::fs::FileHandle, long, void*, unsigned long): all of it or a failure.
static void ov_read_exact(Cpu *cpu)
{
    uint64_t n = 0, size = cpu->x[3];
    uint32_t result =
        read_file(&n, cpu->x[0], (int64_t)cpu->x[1], (uint8_t *)guest(cpu->x[2]), size);
    cpu->x[0] = result == FS_OK && n < size ? FS_BAD_ARGUMENT : result;
}

// A write the host refused ends the process; the line before the fatal one says where and why.
[[noreturn]] static void write_refused(PlatFile h, uint32_t piece, uint64_t at)
{
    const char *why = plat_fs_why();
    char path[FS_PATH_CAP];
    if (!plat_file_path(h, path, sizeof path))
        snprintf(path, sizeof path, "(a file whose path cannot be told)");
    rt_log("fs: writing %u bytes at %llu of %s: %s", piece, (unsigned long long)at, path, why);
    rt_fatal("fs: host save write failure");
}

// nn::fs::WriteFile(nn::fs::FileHandle, long, void const*, unsigned long,
// nn::fs::WriteOption const&)
static void ov_write_file(Cpu *cpu)
{
    uint64_t handle = cpu->x[0], size = cpu->x[3];
    int64_t offset = (int64_t)cpu->x[1];
    const uint8_t *buffer = (const uint8_t *)guest(cpu->x[2]);
    const uint8_t *option = (const uint8_t *)guest(cpu->x[4]);
    File f;
    if (offset < 0 || handle - FILE_HANDLE_BASE >= FILES || (!buffer && size) ||
        size > (uint64_t)(INT64_MAX - offset) || !file_of(handle, &f)) {
        cpu->x[0] = FS_BAD_ARGUMENT;
        return;
    }
    if (!(f.mode & FS_OPEN_WRITE)) {
        cpu->x[0] = FS_WRONG_MODE;
        return;
    }
    PlatFileId id;
    if (!plat_file_id(f.h, &id))
        rt_fatal("fs: host save size");
    if ((uint64_t)offset + size > id.size && !(f.mode & FS_OPEN_APPEND)) {
        cpu->x[0] = FS_GROW_WITHOUT_APPEND;
        return;
    }
    if (f.save) {
        save_touched();
        save_touch_file(f.h);
    }
    for (uint64_t done = 0; done < size;) {
        uint32_t piece = (uint32_t)(size - done < READ_PIECE ? size - done : READ_PIECE);
        int64_t k = plat_file_pwrite(f.h, buffer + done, piece, (uint64_t)offset + done);
        if (k <= 0)
            write_refused(f.h, piece, (uint64_t)offset + done);
        done += (uint64_t)k;
    }
    if (option && (option[0] & 1))
        plat_file_fsync(f.h);
    cpu->x[0] = change_done(f.save, FS_OK);
}

// nn::fs::SetFileSize(nn::fs::FileHandle, long)
static void ov_set_file_size(Cpu *cpu)
{
    File f;
    int64_t size = (int64_t)cpu->x[1];
    if (size < 0 || !file_of(cpu->x[0], &f)) {
        cpu->x[0] = FS_BAD_ARGUMENT;
        return;
    }
    if (!(f.mode & FS_OPEN_WRITE)) {
        cpu->x[0] = FS_WRONG_MODE;
        return;
    }
    if (f.save) {
        save_touched();
        save_touch_file(f.h);
    }
    cpu->x[0] = change_done(f.save, fs_result(plat_file_set_size(f.h, (uint64_t)size)));
}

// nn::fs::FlushFile(nn::fs::FileHandle)
static void ov_flush_file(Cpu *cpu)
{
    File f;
    if (!file_of(cpu->x[0], &f)) {
        cpu->x[0] = FS_BAD_ARGUMENT;
        return;
    }
    if (f.mode & FS_OPEN_WRITE)
        plat_file_fsync(f.h);
    cpu->x[0] = FS_OK;
}

// nn::fs::CreateFile(char const*, long)
static void ov_create_file(Cpu *cpu)
{
    Resolved r;
    int held;
    int64_t size = (int64_t)cpu->x[1];
    uint32_t result = save_change_path(guest_text(cpu->x[0]), &r, &held);
    if (result == FS_OK && size < 0)
        result = FS_BAD_ARGUMENT;
    if (result == FS_OK) {
        int st = PLAT_FS_OK;
        PlatFile h = plat_fs_create(r.host, &st);
        if (h && size)
            st = plat_file_set_size(h, (uint64_t)size);
        plat_file_close(h);
        result = fs_result(st);
    }
    cpu->x[0] = change_done(held, result);
}

// nn::fs::DeleteFile(char const*)
static void ov_delete_file(Cpu *cpu)
{
    Resolved r;
    int held;
    uint32_t result = save_change_path(guest_text(cpu->x[0]), &r, &held);
    if (result == FS_OK)
        result = plat_fs_kind(r.host) == PLAT_FS_DIR ? FS_BAD_ARGUMENT
                                                     : fs_result(plat_fs_unlink(r.host));
    cpu->x[0] = change_done(held, result);
}

// 1 when the texts before the first ":" of both paths are equal.
static int same_mount(const char *a, const char *b)
{
    size_t n = strcspn(a, ":");
    return strcspn(b, ":") == n && !memcmp(a, b, n);
}

// nn::fs::RenameFile(char const*, char const*)
static void ov_rename_file(Cpu *cpu)
{
    const char *from = guest_text(cpu->x[0]), *to = guest_text(cpu->x[1]);
    Resolved src, dst;
    int held;
    uint32_t result = save_change_path(from, &src, &held);
    if (result == FS_OK)
        result = host_path_kind(to, &dst);
    if (result == FS_OK && !same_mount(from, to))
        result = FS_BAD_PATH;
    if (result == FS_OK && plat_fs_kind(dst.host) != PLAT_FS_MISSING)
        result = FS_EXISTS;
    if (result == FS_OK && held)
        save_touch_path(dst.host);
    if (result == FS_OK)
        result = fs_result(plat_fs_rename(src.host, dst.host, 0));
    cpu->x[0] = change_done(held, result);
}

// nn::fs::CreateDirectory(char const*): the parents are not made.
static void ov_create_directory(Cpu *cpu)
{
    Resolved r;
    int held;
    uint32_t result = save_change_path(guest_text(cpu->x[0]), &r, &held);
    if (result == FS_OK)
        result = fs_result(plat_fs_mkdir(r.host));
    cpu->x[0] = change_done(held, result);
}

// nn::fs::DeleteDirectoryRecursively(char const*): a mount's root is emptied, not removed, since
// every later path of the mount lies in it.
static void ov_delete_recursive(Cpu *cpu)
{
    Resolved r;
    int held;
    uint32_t result = save_change_path(guest_text(cpu->x[0]), &r, &held);
    if (result == FS_OK && plat_fs_kind(r.host) != PLAT_FS_DIR)
        result = FS_NOT_FOUND;
    if (result == FS_OK && (r.root ? empty_dir(r.host) : remove_tree(r.host)))
        result = FS_BAD_ARGUMENT;
    cpu->x[0] = change_done(held, result);
}

// --- directories ---------------------------------------------------------------------------------

// nn::fs::OpenDirectory(nn::fs::DirectoryHandle*, char const*, int): the entries are captured
// when the directory is opened.
static void ov_open_directory(Cpu *cpu)
{
    uint64_t *out = (uint64_t *)guest(cpu->x[0]);
    const char *path = guest_text(cpu->x[1]);
    int mode = (int)cpu->x[2];
    if (romfs_owns(path))
        rt_fatal("fs: OpenDirectory on the RomFS (%s) is not implemented", path);
    Resolved r;
    uint32_t result = host_path_kind(path, &r);
    if (result == FS_OK &&
        (mode < DIR_OPEN_DIRS || mode > (DIR_OPEN_DIRS | DIR_OPEN_FILES) || !out))
        result = FS_BAD_ARGUMENT;
    if (result == FS_OK && plat_fs_kind(r.host) != PLAT_FS_DIR)
        result = FS_NOT_FOUND;
    Listing l = {};
    if (result == FS_OK)
        result = fs_result(listing_read(r.host, &l));
    if (result) {
        cpu->x[0] = result;
        return;
    }
    plat_mutex_lock(&lock);
    for (uint32_t i = 0; i < DIRS; i++) {
        if (dirs[i].used)
            continue;
        dirs[i] = {l, 0, mode, 1};
        plat_mutex_unlock(&lock);
        *out = DIR_HANDLE_BASE + i;
        cpu->x[0] = FS_OK;
        return;
    }
    plat_mutex_unlock(&lock);
    rt_fatal("fs: host directory handle table full (%d)", (int)DIRS);
}

// Fills one guest DirectoryEntry: zeroed, then the name, the type and the size.
static void entry_write(uint8_t *entry, const Listed *e)
{
    int folder = e->kind == PLAT_FS_DIR;
    int8_t type = folder ? FS_ENTRY_DIRECTORY : FS_ENTRY_FILE;
    int64_t size = folder ? 0 : (int64_t)e->size;
    memset(entry, 0, ENTRY_BYTES);
    memcpy(entry, e->name, strlen(e->name) + 1);
    memcpy(entry + ENTRY_TYPE_AT, &type, sizeof type);
    memcpy(entry + ENTRY_SIZE_AT, &size, sizeof size);
}

// nn::fs::ReadDirectory(long*, nn::fs::DirectoryEntry*, nn::fs::DirectoryHandle, long)
static void ov_read_directory(Cpu *cpu)
{
    int64_t *count = (int64_t *)guest(cpu->x[0]);
    uint8_t *entries = (uint8_t *)guest(cpu->x[1]);
    uint64_t slot = cpu->x[2] - DIR_HANDLE_BASE;
    int64_t max = (int64_t)cpu->x[3], n = 0;
    if (max < 0 || !count || slot >= DIRS || (!entries && max > 0)) {
        cpu->x[0] = FS_BAD_ARGUMENT;
        return;
    }
    plat_mutex_lock(&lock);
    Dir *d = &dirs[slot];
    int used = d->used;
    while (used && n < max && d->next < d->entries.n) {
        const Listed *e = &d->entries.e[d->next++];
        int bit = e->kind == PLAT_FS_DIR ? DIR_OPEN_DIRS : DIR_OPEN_FILES;
        if (strlen(e->name) > ENTRY_NAME_MAX || !(d->mode & bit))
            continue;
        entry_write(entries + (size_t)n * ENTRY_BYTES, e);
        n++;
    }
    plat_mutex_unlock(&lock);
    if (used)
        *count = n;
    cpu->x[0] = used ? FS_OK : FS_BAD_ARGUMENT;
}

// nn::fs::CloseDirectory(nn::fs::DirectoryHandle): void.
static void ov_close_directory(Cpu *cpu)
{
    uint64_t slot = cpu->x[0] - DIR_HANDLE_BASE;
    Dir d = {};
    plat_mutex_lock(&lock);
    if (slot < DIRS) {
        d = dirs[slot];
        dirs[slot] = {};
    }
    plat_mutex_unlock(&lock);
    if (!d.used)
        rt_fatal("fs: close of invalid directory handle %#llx", (unsigned long long)cpu->x[0]);
    listing_free(&d.entries);
}

// nn::fs::GetDirectoryEntryCount(long*, nn::fs::DirectoryHandle): every entry, whatever the mode.
static void ov_directory_count(Cpu *cpu)
{
    int64_t *count = (int64_t *)guest(cpu->x[0]);
    uint64_t slot = cpu->x[1] - DIR_HANDLE_BASE;
    int used = 0, n = 0;
    if (count && slot < DIRS) {
        plat_mutex_lock_shared(&lock);
        used = dirs[slot].used;
        n = dirs[slot].entries.n;
        plat_mutex_unlock_shared(&lock);
    }
    if (used)
        *count = n;
    cpu->x[0] = used ? FS_OK : FS_BAD_ARGUMENT;
}

// --- calls with nothing to do --------------------------------------------------------------------

// nn::fs::SetPriorityOnCurrentThread(nn::fs::Priority): the host schedules the file work.
static void ov_set_priority(Cpu *) {}

// nn::fs::SetAllocator(...): the host's file work allocates nothing on the game's heap.
static void ov_set_allocator(Cpu *) {}

// --- the override records ------------------------------------------------------------------------

RT_OVERRIDE(ov_rec_open_file, "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci", ov_open_file, 0);
RT_OVERRIDE(ov_rec_file_size, "_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE", ov_file_size, 0);
RT_OVERRIDE(ov_rec_close_file, "_ZN2nn2fs9CloseFileENS0_10FileHandleE", ov_close_file, 0);
RT_OVERRIDE(ov_rec_entry_type, "_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc",
            ov_entry_type, 0);
RT_OVERRIDE(ov_rec_read_file, "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm", ov_read_file, 0);
RT_OVERRIDE(ov_rec_read_options, "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvmRKNS0_10ReadOptionE",
            ov_read_options, 0);
RT_OVERRIDE(ov_rec_read_exact, "_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm", ov_read_exact, 0);
RT_OVERRIDE(ov_rec_write_file, "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE",
            ov_write_file, 0);
RT_OVERRIDE(ov_rec_set_file_size, "_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl", ov_set_file_size, 0);
RT_OVERRIDE(ov_rec_flush_file, "_ZN2nn2fs9FlushFileENS0_10FileHandleE", ov_flush_file, 0);
RT_OVERRIDE(ov_rec_create_file, "_ZN2nn2fs10CreateFileEPKcl", ov_create_file, 0);
RT_OVERRIDE(ov_rec_delete_file, "_ZN2nn2fs10DeleteFileEPKc", ov_delete_file, 0);
RT_OVERRIDE(ov_rec_rename_file, "_ZN2nn2fs10RenameFileEPKcS2_", ov_rename_file, 0);
RT_OVERRIDE(ov_rec_create_directory, "_ZN2nn2fs15CreateDirectoryEPKc", ov_create_directory, 0);
RT_OVERRIDE(ov_rec_delete_recursive, "_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc",
            ov_delete_recursive, 0);
RT_OVERRIDE(ov_rec_open_directory, "_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci",
            ov_open_directory, 0);
RT_OVERRIDE(ov_rec_read_directory,
            "_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl",
            ov_read_directory, 0);
RT_OVERRIDE(ov_rec_close_directory, "_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE",
            ov_close_directory, 0);
RT_OVERRIDE(ov_rec_directory_count, "_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE",
            ov_directory_count, 0);
RT_OVERRIDE(ov_rec_mount_save, "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE", ov_mount_save, 0);
RT_OVERRIDE(ov_rec_mount_save_ro,
            "_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE",
            ov_mount_save_ro, 0);
RT_OVERRIDE(ov_rec_save_exists,
            "_ZN2nn2fs18IsSaveDataExistingENS_13ApplicationIdERKNS_7account3UidE", ov_save_exists,
            0);
RT_OVERRIDE(ov_rec_save_exists_own, "_ZN2nn2fs18IsSaveDataExistingERKNS_7account3UidE",
            ov_save_exists_own, 0);
RT_OVERRIDE(ov_rec_ensure_save, "_ZN2nn2fs14EnsureSaveDataERKNS_7account3UidE", ov_ensure_save, 0);
RT_OVERRIDE(ov_rec_mount_temp, "_ZN2nn2fs21MountTemporaryStorageEPKc", ov_mount_temp, 0);
RT_OVERRIDE(ov_rec_unmount, "_ZN2nn2fs7UnmountEPKc", ov_unmount, 0);
RT_OVERRIDE(ov_rec_commit, "_ZN2nn2fs6CommitEPKc", ov_commit, 0);
RT_OVERRIDE(ov_rec_commit_save, "_ZN2nn2fs14CommitSaveDataEPKc", ov_commit, 0);
RT_OVERRIDE(ov_rec_mount_aoc, "_ZN2nn2fs17MountAddOnContentEPKciPvm", ov_mount_aoc, 0);
RT_OVERRIDE(ov_rec_query_aoc_cache, "_ZN2nn2fs31QueryMountAddOnContentCacheSizeEPmi",
            ov_query_aoc_cache, 0);
RT_OVERRIDE(ov_rec_create_cache, "_ZN2nn2fs18CreateCacheStorageEill", ov_create_cache, 0);
RT_OVERRIDE(ov_rec_delete_cache, "_ZN2nn2fs18DeleteCacheStorageEi", ov_delete_cache, 0);
RT_OVERRIDE(ov_rec_mount_cache, "_ZN2nn2fs17MountCacheStorageEPKci", ov_mount_cache, 0);
RT_OVERRIDE(ov_rec_open_cache_list,
            "_ZN2nn2fs20OpenCacheStorageListEPNS0_22CacheStorageListHandleE", ov_open_cache_list,
            0);
RT_OVERRIDE(
    ov_rec_read_cache_list,
    "_ZN2nn2fs20ReadCacheStorageListEPiPNS0_16CacheStorageInfoENS0_22CacheStorageListHandleEi",
    ov_read_cache_list, 0);
RT_OVERRIDE(ov_rec_close_cache_list,
            "_ZN2nn2fs21CloseCacheStorageListENS0_22CacheStorageListHandleE", ov_close_cache_list,
            0);
RT_OVERRIDE(ov_rec_set_priority, "_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE",
            ov_set_priority, 0);
RT_OVERRIDE(ov_rec_set_allocator, "_ZN2nn2fs12SetAllocatorEPFPvmEPFvS1_mE", ov_set_allocator, 0);
