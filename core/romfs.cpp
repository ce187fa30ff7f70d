// The RomFS layer: the image's index held in memory, lookups by binary search over the sorted
// paths, the mods' files over the image, the open-file table, and the console's RomFS mount
// functions.
#include "core/romfs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/mem.h"
#include "core/mods.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

// Serves read-only files out of one packed image, romfs.bin, with the mods' host files laid over
// it. The first call that needs the index loads it and then the mods' list, once and under the
// lock; afterwards both are read without the lock, published by the release store to loaded. A
// path such as "rom:/a/b" passes the mount table, becomes the relative path "a/b", and is looked
// up among the mods' files first and the image's rows second. Opening stores the result as a host
// file, base and size in a fixed slot table, from which reads work.
enum : uint32_t {
    HEADER_SIZE = 32,
    ROW_SIZE = 24,
    VERSION = 1,
    MOUNTS = 8,
    MOUNT_NAME_MAX = 31,
    PATH_CAP = 1100,
    QUERY_CACHE_SIZE = 4096,
    FS_OPEN_READ = 1,
    FS_OPEN_WRITE = 2,
    FS_OPEN_APPEND = 4,
    ENTRY_DIRECTORY = 0,
    ENTRY_FILE = 1,
};

static const char MAGIC[8] = {'Z', 'Y', 'Q', 'R', 'O', 'M', 'F', 'S'};
static const uint64_t INDEX_MAX = 1ull << 30;
static const uint32_t READ_PIECE = 0x40000000;

// One file of the image. offset counts from the start of the image, and name points into the
// buffer held by names, so that buffer has to live as long as the rows.
typedef struct Row {
    uint64_t offset;
    uint64_t size;
    const char *name; // inside the name table, not terminated
    uint32_t len;
} Row;

// One file of a mod, under the relative path it answers to. size is taken once, at load. added is
// 1 when the image has no file of that path, which is what overlay_folder looks for.
typedef struct Overlay {
    char *name;
    char *host;
    uint64_t size;
    int added;
} Overlay;

typedef struct OpenFile {
    int used;
    PlatFile own; // an overlay's host file; NULL for a file of the image
    uint64_t base;
    uint64_t size;
} OpenFile;

static PlatMutex lock; // guards the state below but the image, which is fixed once loaded
// Once it is -1 it stays so: fs_init loads only while it is 0, so a failed load is not tried
// again.
static int loaded;     // 0 not yet, 1 usable, -1 not usable
static char image_path[PATH_CAP];
static PlatFile image;
// Strictly ascending by name_cmp, which the binary search of row_lower relies on.
static Row *rows;
static uint64_t n_rows;
// The start of the whole index buffer: the raw rows come first and the name table follows them.
static char *names;
static Overlay *overlays;
static size_t n_overlays;
// An empty string marks a free slot.
static char mounts[MOUNTS][MOUNT_NAME_MAX + 1];
static OpenFile opens[ROMFS_FILES];

// --- paths ---------------------------------------------------------------------------------------

int romfs_path_relative(const char *mount, const char *path, char *out, size_t cap)
{
    if (!mount || !path || !*mount)
        return 0;
    size_t m = strlen(mount);
    // The order matters: when path ends right after the mount name, the test for ':' fails first
    // and the byte beyond the terminator is not read.
    if (strncmp(path, mount, m) || path[m] != ':' || path[m + 1] != '/')
        return 0;
    const char *p = path + m + 1;
    while (*p == '/')
        p++;
    // Nothing left after the slashes means the mount's root, which has no relative path and is
    // refused.
    if (!*p || strchr(p, '\\'))
        return 0;
    size_t off = 0;
    int parts = 0;
    while (*p) {
        size_t n = strcspn(p, "/");
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return 0;
        if (parts) {
            if (off + 1 >= cap)
                return 0;
            out[off++] = '/';
        }
        // The >= keeps one byte free for the terminator.
        if (off + n >= cap)
            return 0;
        memcpy(out + off, p, n);
        off += n;
        parts++;
        p += n;
        while (*p == '/')
            p++;
    }
    if (!parts)
        return 0;
    out[off] = 0;
    return 1;
}

// A path the image may hold: components that are not empty, "." or "..", no "\" and no NUL.
static int path_valid(const char *name, size_t len)
{
    if (!len || memchr(name, 0, len) || memchr(name, '\\', len))
        return 0;
    // The bound is at <= len so that a trailing slash is caught: for "a/" the second round starts
    // at 2, finds a component of length 0 and refuses the path.
    for (size_t at = 0; at <= len;) {
        const char *slash = (const char *)memchr(name + at, '/', len - at);
        size_t n = (slash ? (size_t)(slash - name) : len) - at;
        if (!n || (n == 1 && name[at] == '.') || (n == 2 && name[at] == '.' && name[at + 1] == '.'))
            return 0;
        at += n + 1;
    }
    return 1;
}

// --- the index -----------------------------------------------------------------------------------

static int name_cmp(const Row *r, const char *name, size_t len)
{
    // Orders by bytes, and a path that is a prefix of another comes first: "data" sorts before
    // "data/a". The image's rows must be stored in this same order.
    int c = memcmp(r->name, name, r->len < len ? r->len : len);
    return c ? c : r->len < len ? -1 : r->len > len;
}

// The first row whose path is not below name.
static uint64_t row_lower(const char *name, size_t len)
{
    uint64_t lo = 0, hi = n_rows;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (name_cmp(&rows[mid], name, len) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static const Row *row_find(const char *name, size_t len)
{
    uint64_t i = row_lower(name, len);
    return i < n_rows && name_cmp(&rows[i], name, len) == 0 ? &rows[i] : NULL;
}

// 1 when some path of the image lies inside the folder name.
static int row_folder(const char *name, size_t len)
{
    // The slash is part of the search key because other names can sort between a folder's name and
    // its contents: with the rows "a-b" and "a/x", searching for "a" stops at "a-b", while "a/"
    // stops at "a/x".
    char prefix[PATH_CAP + 1];
    if (len + 1 >= sizeof prefix)
        return 0;
    memcpy(prefix, name, len);
    prefix[len] = '/';
    uint64_t i = row_lower(prefix, len + 1);
    return i < n_rows && rows[i].len > len + 1 && !memcmp(rows[i].name, prefix, len + 1);
}

static uint64_t u64_at(const uint8_t *p)
{
    // Copied with memcpy because p need not be aligned for the type.
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static uint32_t u32_at(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static int read_all(PlatFile f, void *buf, uint64_t n, uint64_t off)
{
    // A read may return fewer bytes than asked, so it goes on from where the last one stopped.
    // Reaching the end of the file before n bytes counts as a failure.
    for (uint64_t done = 0; done < n;) {
        uint32_t piece = n - done < READ_PIECE ? (uint32_t)(n - done) : READ_PIECE;
        int64_t k = plat_file_pread(f, (uint8_t *)buf + done, piece, off + done);
        if (k <= 0)
            return 0;
        done += (uint64_t)k;
    }
    return 1;
}

// Reads and checks the index; NULL on success, else why the image cannot be used.
static const char *index_load(uint64_t image_size)
{
    uint8_t h[HEADER_SIZE];
    if (image_size < HEADER_SIZE || !read_all(image, h, HEADER_SIZE, 0))
        return "shorter than its header";
    if (memcmp(h, MAGIC, sizeof MAGIC))
        return "no \"ZYQROMFS\" magic";
    if (u32_at(h + 8) != VERSION)
        return "an unknown version";
    uint64_t count = u32_at(h + 12), at = u64_at(h + 16), names_size = u64_at(h + 24);
    uint64_t index_size = count * ROW_SIZE;
    // Both sizes are capped before they are added, so the sum cannot overflow, and at is checked
    // against image_size before the subtraction, which would wrap otherwise.
    if (names_size > INDEX_MAX || index_size > INDEX_MAX || at < HEADER_SIZE || at > image_size ||
        index_size + names_size > image_size - at)
        return "an index outside the image";
    // The extra byte keeps the request above zero for an empty index, where malloc(0) could return
    // NULL and look like a lack of memory.
    uint8_t *raw = (uint8_t *)malloc(index_size + names_size + 1);
    rows = (Row *)malloc((count ? count : 1) * sizeof *rows);
    if (!raw || !rows)
        rt_fatal("romfs: %s", "index allocation");
    if (!read_all(image, raw, index_size + names_size, at))
        return "an index that cannot be read";
    names = (char *)raw;
    // With 2 rows and 10 bytes of names, 58 bytes are read and the name table starts at byte 48.
    const char *table = (const char *)raw + index_size;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *r = raw + i * ROW_SIZE;
        // A row is the file's offset and size, 8 bytes each, then the name's offset in the table
        // and its length, 4 bytes each.
        Row row = {u64_at(r), u64_at(r + 8), table + u32_at(r + 16), u32_at(r + 20)};
        // Compared by subtraction, since offset + size could wrap around and pass.
        if (row.offset > image_size || row.size > image_size - row.offset)
            return "a file outside the image";
        // The bounds test has to come first, as path_valid reads the name's bytes. The sum is made
        // in 64 bits so that two large 32-bit values cannot wrap.
        if ((uint64_t)u32_at(r + 16) + row.len > names_size || !path_valid(row.name, row.len))
            return "a bad path";
        // Equality is refused too, so a path occurs at most once.
        if (i && name_cmp(&rows[i - 1], row.name, row.len) >= 0)
            return "paths out of order";
        rows[i] = row;
    }
    // Set before the loop below, because row_folder searches only the first n_rows rows.
    n_rows = count;
    for (uint64_t i = 0; i < count; i++)
        if (row_folder(rows[i].name, rows[i].len))
            return "a path that is also a folder";
    return NULL;
}

// Runs after index_load, since both the folder check and added are answered from the image's rows.
// A mod's file whose path is a folder of the image is skipped, so it cannot hide the folder's
// contents.
static void overlays_load(void)
{
    const char *host;
    size_t cap = 0;
    for (int i = 0; const char *name = mods_romfs_file(i, &host); i++) {
        size_t len = strlen(name);
        if (!path_valid(name, len) || row_folder(name, len)) {
            rt_log("romfs: the mods' file %s cannot lie over the RomFS: left out", name);
            continue;
        }
        if (n_overlays == cap) {
            cap = cap ? cap * 2 : 16;
            overlays = (Overlay *)realloc(overlays, cap * sizeof *overlays);
            if (!overlays)
                rt_fatal("romfs: %s", "overlay allocation");
        }
        Overlay o = {strdup(name), strdup(host), (uint64_t)plat_file_size(host),
                     !row_find(name, len)};
        if (!o.name || !o.host)
            rt_fatal("romfs: %s", "overlay allocation");
        overlays[n_overlays++] = o;
    }
}

// The caller holds the lock. Each way out stores loaded last, so a thread that reads 1 without the
// lock also sees the finished rows and overlays.
static void image_load_locked(void)
{
    const char *dir = rt_config()->romfs;
    int n = snprintf(image_path, sizeof image_path, "%s/romfs.bin", dir ? dir : ".");
    if (n < 0 || (size_t)n >= sizeof image_path) {
        rt_log("romfs: the RomFS folder path is too long: %s", dir);
        __atomic_store_n(&loaded, -1, __ATOMIC_RELEASE);
        return;
    }
    int err = PLAT_FS_OK;
    image = plat_fs_open(image_path, 0, &err);
    PlatFileId id;
    if (!image || !plat_file_id(image, &id)) {
        rt_log("romfs: cannot open %s", image_path);
        __atomic_store_n(&loaded, -1, __ATOMIC_RELEASE);
        return;
    }
    const char *why = index_load(id.size);
    if (why) {
        rt_log("romfs: %s is not a usable RomFS image: %s", image_path, why);
        // index_load may already have set the count before its last check failed.
        n_rows = 0;
        __atomic_store_n(&loaded, -1, __ATOMIC_RELEASE);
        return;
    }
    overlays_load();
    __atomic_store_n(&loaded, 1, __ATOMIC_RELEASE);
    rt_log("romfs: %s: %llu files, %zu from mods", image_path, (unsigned long long)n_rows,
           n_overlays);
}

// Loads on the first call; later calls return the first outcome.
int fs_init(void)
{
    plat_mutex_lock(&lock);
    if (!__atomic_load_n(&loaded, __ATOMIC_ACQUIRE))
        image_load_locked();
    int ok = __atomic_load_n(&loaded, __ATOMIC_ACQUIRE) > 0;
    plat_mutex_unlock(&lock);
    return ok;
}

// Skips the lock once the image is usable. Otherwise fs_init takes the lock, so callers ask this
// before they lock it themselves.
static int usable(void)
{
    return __atomic_load_n(&loaded, __ATOMIC_ACQUIRE) > 0 || fs_init();
}

// The load is run for its side effect of filling image_path, which also holds the path when the
// image could not be opened.
const char *romfs_image_path(void)
{
    fs_init();
    return image_path;
}

uint64_t romfs_file_count(void)
{
    return usable() ? n_rows : 0;
}

// The name is copied because the table's names carry no terminator. The buffer belongs to the
// calling thread and its next call overwrites it. A path too long for the buffer gives NULL as
// well.
const char *romfs_entry(uint64_t index, uint64_t *offset, uint64_t *size)
{
    static __thread char name[PATH_CAP];
    if (!usable() || index >= n_rows || rows[index].len >= sizeof name)
        return NULL;
    memcpy(name, rows[index].name, rows[index].len);
    name[rows[index].len] = 0;
    *offset = rows[index].offset;
    *size = rows[index].size;
    return name;
}

size_t romfs_overlay_count(void)
{
    return usable() ? n_overlays : 0;
}

// The returned strings belong to the overlay table and are not to be freed; the out values are
// untouched when the result is NULL.
const char *romfs_overlay(size_t index, const char **host, uint64_t *size, int *added)
{
    if (!usable() || index >= n_overlays)
        return NULL;
    *host = overlays[index].host;
    *size = overlays[index].size;
    *added = overlays[index].added;
    return overlays[index].name;
}

// --- mounts and lookups --------------------------------------------------------------------------

static int mount_index_locked(const char *name, size_t len)
{
    for (uint32_t i = 0; i < MOUNTS; i++)
        if (mounts[i][0] && strlen(mounts[i]) == len && !memcmp(mounts[i], name, len))
            return i;
    return -1;
}

int romfs_owns(const char *path)
{
    const char *colon = path ? strchr(path, ':') : NULL;
    if (!colon)
        return 0;
    plat_mutex_lock(&lock);
    int found = mount_index_locked(path, (size_t)(colon - path)) >= 0;
    plat_mutex_unlock(&lock);
    return found;
}

// The relative path of a path on a mounted RomFS name; 0 when it is on none or malformed.
static int relative_of(const char *path, char *out, size_t cap)
{
    const char *colon = path ? strchr(path, ':') : NULL;
    char mount[MOUNT_NAME_MAX + 1];
    // The length is checked before the copy, so the name and its terminator fit in mount.
    if (!colon || (size_t)(colon - path) > MOUNT_NAME_MAX || !romfs_owns(path))
        return 0;
    memcpy(mount, path, (size_t)(colon - path));
    mount[colon - path] = 0;
    return romfs_path_relative(mount, path, out, cap);
}

static const Overlay *overlay_find(const char *name)
{
    for (size_t i = 0; i < n_overlays; i++)
        if (!strcmp(overlays[i].name, name))
            return &overlays[i];
    return NULL;
}

// 1 when an added file of the mods lies inside the folder name.
static int overlay_folder(const char *name, size_t len)
{
    // Only added files matter here: one that replaces a file of the image lies in a folder
    // row_folder already finds. The strncmp match ensures that the name has at least len
    // characters before name[len] is read.
    for (size_t i = 0; i < n_overlays; i++)
        if (overlays[i].added && !strncmp(overlays[i].name, name, len) &&
            overlays[i].name[len] == '/')
            return 1;
    return 0;
}

uint32_t romfs_entry_type(uint32_t *type_out, const char *path)
{
    char rel[PATH_CAP];
    if (!type_out)
        return ROMFS_BAD_ARGUMENT;
    if (!usable() || !relative_of(path, rel, sizeof rel))
        return ROMFS_NOT_FOUND;
    size_t len = strlen(rel);
    // A mod's file counts as a file even where the image has none.
    if (overlay_find(rel) || row_find(rel, len))
        *type_out = ENTRY_FILE;
    else if (row_folder(rel, len) || overlay_folder(rel, len))
        *type_out = ENTRY_DIRECTORY;
    else
        return ROMFS_NOT_FOUND;
    return ROMFS_OK;
}

// --- open files ----------------------------------------------------------------------------------

static uint64_t slot_take(PlatFile own, uint64_t base, uint64_t size)
{
    plat_mutex_lock(&lock);
    for (uint64_t i = 0; i < ROMFS_FILES; i++) {
        if (opens[i].used)
            continue;
        opens[i] = {1, own, base, size};
        plat_mutex_unlock(&lock);
        return ROMFS_HANDLE_BASE + i;
    }
    plat_mutex_unlock(&lock);
    rt_fatal("romfs: open file table full (%d)", (int)ROMFS_FILES);
}

uint32_t romfs_open(uint64_t *handle_out, const char *path, int mode)
{
    // Writing is tested first, so read with write (3) gives ROMFS_READ_ONLY, while 0 or an unknown
    // bit such as 9 gives ROMFS_BAD_ARGUMENT.
    if (mode & (FS_OPEN_WRITE | FS_OPEN_APPEND))
        return ROMFS_READ_ONLY;
    if (!handle_out || mode != FS_OPEN_READ)
        return ROMFS_BAD_ARGUMENT;
    char rel[PATH_CAP];
    if (!usable() || !relative_of(path, rel, sizeof rel))
        return ROMFS_NOT_FOUND;
    const Overlay *o = overlay_find(rel);
    if (o) {
        PlatFile f = plat_fs_open(o->host, 0, NULL);
        // A mod's file that cannot be opened does not fall back to the image's file of the same
        // path.
        if (!f)
            return ROMFS_NOT_FOUND;
        fs_trace("read from a mod", o->host);
        *handle_out = slot_take(f, 0, o->size);
        return ROMFS_OK;
    }
    const Row *r = row_find(rel, strlen(rel));
    if (!r)
        return ROMFS_NOT_FOUND;
    *handle_out = slot_take(NULL, r->offset, r->size);
    return ROMFS_OK;
}

int romfs_handle(uint64_t handle)
{
    // The subtraction is unsigned, so a handle below the base wraps to a huge number and this one
    // comparison refuses both sides.
    if (handle - ROMFS_HANDLE_BASE >= ROMFS_FILES)
        return 0;
    plat_mutex_lock(&lock);
    int used = opens[handle - ROMFS_HANDLE_BASE].used;
    plat_mutex_unlock(&lock);
    return used;
}

static int open_of(uint64_t handle, OpenFile *out)
{
    if (handle - ROMFS_HANDLE_BASE >= ROMFS_FILES)
        return 0;
    // The slot is copied out so that romfs_read does not hold the lock while it reads from disk.
    plat_mutex_lock(&lock);
    *out = opens[handle - ROMFS_HANDLE_BASE];
    plat_mutex_unlock(&lock);
    return out->used;
}

uint32_t romfs_size(int64_t *size_out, uint64_t handle)
{
    OpenFile f;
    if (!size_out || !open_of(handle, &f))
        return ROMFS_BAD_ARGUMENT;
    *size_out = (int64_t)f.size;
    return ROMFS_OK;
}

uint32_t romfs_read(uint64_t *read_out, uint64_t handle, int64_t offset, void *buffer,
                    uint64_t size)
{
    OpenFile f;
    if (!read_out || offset < 0 || (!buffer && size) || !open_of(handle, &f))
        return ROMFS_BAD_ARGUMENT;
    // An offset equal to the size is allowed and reads 0 bytes.
    if ((uint64_t)offset > f.size)
        return ROMFS_OUT_OF_RANGE;
    // Clamps to what is left of the file: size 100, offset 90 and a request for 50 give 10. For a
    // file of the image this also keeps the read out of its neighbour's bytes.
    uint64_t n = f.size - (uint64_t)offset < size ? f.size - (uint64_t)offset : size;
    PlatFile from = f.own ? f.own : image;
    uint64_t done = 0;
    while (done < n) {
        uint32_t piece = n - done < READ_PIECE ? (uint32_t)(n - done) : READ_PIECE;
        uint64_t at = (uint64_t)(uintptr_t)buffer + done;
        // The begin and end calls bracket each piece with the same address and length, and the end
        // comes before the result is examined.
        mem_read_begin(at, piece);
        int64_t k = plat_file_pread(from, (uint8_t *)buffer + done, piece,
                                    f.base + (uint64_t)offset + done);
        mem_read_end(at, piece);
        if (k < 0)
            rt_fatal("romfs: cannot read %u bytes of %s into %p", piece,
                     f.own ? "a mod's file" : image_path, (void *)((uint8_t *)buffer + done));
        // The host file ended before its recorded size; the shorter count is returned with
        // ROMFS_OK.
        if (k == 0)
            break;
        done += (uint64_t)k;
    }
    *read_out = done;
    return ROMFS_OK;
}

void romfs_close(uint64_t handle)
{
    // Starts out as unused, so a handle outside the table and one already closed both end in the
    // fatal error below.
    OpenFile f = {};
    if (handle - ROMFS_HANDLE_BASE < ROMFS_FILES) {
        plat_mutex_lock(&lock);
        f = opens[handle - ROMFS_HANDLE_BASE];
        opens[handle - ROMFS_HANDLE_BASE] = {};
        plat_mutex_unlock(&lock);
    }
    if (!f.used)
        rt_fatal("romfs: close of invalid file handle %#llx", (unsigned long long)handle);
    // Only the slot's own file is passed, never the shared image, which the other handles still
    // read from.
    plat_file_close(f.own);
}

void fs_trace(const char *what, const char *path)
{
    if (rt_trace & RT_TRACE_FS)
        rt_log("fs: %s %s", what, path);
}

// --- the console's RomFS mount functions ---------------------------------------------------------

static int mount_name_ok(const char *name)
{
    size_t n = name ? strlen(name) : 0;
    return n && n <= MOUNT_NAME_MAX && !strpbrk(name, ":/\\") && strcmp(name, ".") &&
           strcmp(name, "..");
}

// Mounting a name again succeeds without using another slot. The search and the insertion share
// one hold of the lock, so two threads cannot add the same name twice.
uint32_t romfs_mount(const char *name)
{
    if (!mount_name_ok(name))
        return ROMFS_OUT_OF_RANGE;
    if (!usable())
        return ROMFS_NOT_FOUND;
    int added = 0, known;
    plat_mutex_lock(&lock);
    known = mount_index_locked(name, strlen(name)) >= 0;
    for (uint32_t i = 0; !known && !added && i < MOUNTS; i++) {
        if (mounts[i][0])
            continue;
        snprintf(mounts[i], sizeof mounts[i], "%s", name);
        added = 1;
    }
    plat_mutex_unlock(&lock);
    if (added)
        rt_log("fs mount %s: -> %s", name, image_path);
    return known || added ? ROMFS_OK : ROMFS_OUT_OF_RANGE;
}

// nn::fs::MountRom(char const*, void*, unsigned long): the cache buffer is not needed.
static void ov_mount_rom(Cpu *cpu)
{
    cpu->x[0] = romfs_mount((const char *)(uintptr_t)cpu->x[0]);
}

// nn::fs::QueryMountRomCacheSize(unsigned long*)
static void ov_query_rom_cache(Cpu *cpu)
{
    uint64_t *out = (uint64_t *)(uintptr_t)cpu->x[0];
    if (!out) {
        cpu->x[0] = ROMFS_BAD_ARGUMENT;
        return;
    }
    *out = QUERY_CACHE_SIZE;
    cpu->x[0] = ROMFS_OK;
}

// nn::fs::InitializeForApplication(): void.
static void ov_initialize(Cpu *)
{
    // A failed load is not reported here; it shows later, when mounting returns ROMFS_NOT_FOUND.
    fs_init();
}

// The mangled name encodes the parameter types, so it has to agree with the signature given above
// the handler.
RT_OVERRIDE(ov_rec_mount_rom, "_ZN2nn2fs8MountRomEPKcPvm", ov_mount_rom, 0);
RT_OVERRIDE(ov_rec_query_rom_cache, "_ZN2nn2fs22QueryMountRomCacheSizeEPm", ov_query_rom_cache, 0);
RT_OVERRIDE(ov_rec_initialize, "_ZN2nn2fs24InitializeForApplicationEv", ov_initialize, 0);
