// Folder listings and the tree operations that the save commit and the profile migration share:
// copy (with hard links to an equal base and, in durable mode, every file and folder flushed),
// removal, folder moves and folder making.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/fs_internal.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum : uint32_t {
    LISTING_FIRST = 16,
    PIECE = 1u << 20,   // copies and compares read 1 MiB at a time
    MOVE_TRIES = 40,    // a busy target is tried this often,
    MOVE_RETRY_MS = 50, // this far apart
};

int fs_path(char *out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, FS_PATH_CAP, fmt, ap);
    va_end(ap);
    return n >= 0 && n < FS_PATH_CAP;
}

// --- listings ------------------------------------------------------------------------------------

static int listing_add(const char *name, int kind, uint64_t size, void *ctx)
{
    Listing *l = (Listing *)ctx;
    if (l->n == l->cap) {
        int cap = l->cap ? l->cap * 2 : (int)LISTING_FIRST;
        Listed *e = (Listed *)realloc(l->e, (size_t)cap * sizeof *e);
        if (!e)
            rt_fatal("fs: %s", "directory listing");
        l->e = e;
        l->cap = cap;
    }
    char *copy = strdup(name);
    if (!copy)
        rt_fatal("fs: %s", "directory listing");
    l->e[l->n++] = {copy, kind, size};
    return 1;
}

int listing_read(const char *dir, Listing *out)
{
    *out = {};
    int st = plat_fs_list(dir, listing_add, out);
    if (st != PLAT_FS_OK)
        listing_free(out);
    return st;
}

void listing_free(Listing *l)
{
    for (int i = 0; i < l->n; i++)
        free(l->e[i].name);
    free(l->e);
    *l = {};
}

// --- paths ---------------------------------------------------------------------------------------

// dir + "/" + name on the heap: trees may nest deeper than the layout's buffers.
static char *path_join(const char *dir, const char *name)
{
    size_t a = strlen(dir), b = strlen(name);
    char *p = (char *)malloc(a + b + 2);
    if (!p)
        rt_fatal("fs: %s", "path allocation");
    memcpy(p, dir, a);
    p[a] = '/';
    memcpy(p + a + 1, name, b + 1);
    return p;
}

void make_dirs(const char *path)
{
    char copy[FS_PATH_CAP];
    size_t n = strlen(path);
    if (n >= sizeof copy)
        rt_fatal("fs: %s", "profile path");
    memcpy(copy, path, n + 1);
    for (size_t i = 1; i < n; i++) {
        if ((copy[i] != '/' && copy[i] != '\\') || copy[i - 1] == ':')
            continue;
        char sep = copy[i];
        copy[i] = 0;
        plat_fs_mkdir(copy);
        copy[i] = sep;
    }
    plat_fs_mkdir(copy);
    if (!plat_dir_exists(copy))
        rt_fatal("fs: cannot create directory %s", copy);
}

// --- copy ----------------------------------------------------------------------------------------

// In durable mode the files and folders made are flushed once the whole tree is there: the first
// flush then takes all the folders' new entries to disk with it, and the others find little left.
typedef struct TreeCopy {
    int durable;
    TreeSame same;
    TreeCount *count;
    uint8_t *buf;  // two halves of PIECE bytes: a copy uses the first, a compare both
    Listing flush; // what to flush, folders after their entries
    char *failed;  // the path of the first entry the system refused, and why
    char why[128];
} TreeCopy;

// Notes the first path the system refused, with its reason as the system gives it now; -1.
static int refused(TreeCopy *c, const char *path)
{
    if (!c->failed) {
        snprintf(c->why, sizeof c->why, "%s", plat_fs_why());
        c->failed = strdup(path);
    }
    return -1;
}

// Reads n bytes at off, resuming short reads; 0 on an error or an early end.
static int read_piece(PlatFile f, uint8_t *buf, uint32_t n, uint64_t off)
{
    for (uint32_t done = 0; done < n;) {
        int64_t k = plat_file_pread(f, buf + done, n - done, off + done);
        if (k == 0)
            errno = ENODATA; // the file shrank while it was read
        if (k <= 0)
            return 0;
        done += (uint32_t)k;
    }
    return 1;
}

static int write_piece(PlatFile f, const uint8_t *buf, uint32_t n, uint64_t off)
{
    for (uint32_t done = 0; done < n;) {
        int64_t k = plat_file_pwrite(f, buf + done, n - done, off + done);
        if (k <= 0)
            return 0;
        done += (uint32_t)k;
    }
    return 1;
}

// 1 when both files can be read and hold the same bytes.
static int files_equal(TreeCopy *c, const char *a, const char *b)
{
    PlatFile fa = plat_fs_open(a, 0, NULL), fb = plat_fs_open(b, 0, NULL);
    PlatFileId ia = {}, ib = {};
    int equal = fa && fb && plat_file_id(fa, &ia) && plat_file_id(fb, &ib) && ia.size == ib.size;
    for (uint64_t off = 0; equal && off < ia.size; off += PIECE) {
        uint32_t n = ia.size - off < PIECE ? (uint32_t)(ia.size - off) : PIECE;
        equal = read_piece(fa, c->buf, n, off) && read_piece(fb, c->buf + PIECE, n, off) &&
                !memcmp(c->buf, c->buf + PIECE, n);
    }
    plat_file_close(fa);
    plat_file_close(fb);
    return equal;
}

static int copy_file(TreeCopy *c, const char *src, const char *dst)
{
    PlatFile in = plat_fs_open(src, 0, NULL);
    PlatFile out = in ? plat_fs_create(dst, NULL) : NULL;
    PlatFileId id = {};
    int ok = out && plat_file_id(in, &id);
    if (!ok)
        refused(c, in ? dst : src);
    for (uint64_t off = 0; ok && off < id.size; off += PIECE) {
        uint32_t n = id.size - off < PIECE ? (uint32_t)(id.size - off) : PIECE;
        const char *bad = !read_piece(in, c->buf, n, off)     ? src
                          : !write_piece(out, c->buf, n, off) ? dst
                                                              : NULL;
        ok = !bad;
        if (bad)
            refused(c, bad);
        else
            c->count->bytes += n;
    }
    if (ok && c->durable)
        listing_add(dst, PLAT_FS_FILE, 0, &c->flush);
    plat_file_close(in);
    plat_file_close(out);
    return ok ? 0 : -1;
}

static int copy_dir(TreeCopy *c, const char *src, const char *dst, const char *base);

static int copy_entry(TreeCopy *c, const Listed *e, const char *src, const char *dst,
                      const char *base)
{
    if (e->kind == PLAT_FS_LINK)
        return 0;
    char *from = path_join(src, e->name), *to = path_join(dst, e->name);
    char *like = base ? path_join(base, e->name) : NULL;
    int rc;
    if (e->kind == PLAT_FS_DIR) {
        rc = copy_dir(c, from, to, like && plat_dir_exists(like) ? like : NULL);
    } else {
        int equal = like && plat_fs_kind(like) == PLAT_FS_FILE &&
                    ((c->same && c->same(from, like)) || files_equal(c, from, like));
        int link = equal && plat_fs_link(like, to) == PLAT_FS_OK;
        rc = link ? 0 : copy_file(c, from, to);
        if (rc == 0) {
            c->count->files++;
            c->count->linked += link;
        }
        if (rc == 0 && c->durable && save_crash_point())
            rc = -1;
    }
    free(from);
    free(to);
    free(like);
    return rc;
}

static int copy_dir(TreeCopy *c, const char *src, const char *dst, const char *base)
{
    if (plat_fs_mkdir(dst) != PLAT_FS_OK)
        return refused(c, dst);
    Listing l;
    if (listing_read(src, &l) != PLAT_FS_OK)
        return refused(c, src);
    int rc = 0;
    for (int i = 0; i < l.n && rc == 0; i++)
        rc = copy_entry(c, &l.e[i], src, dst, base);
    listing_free(&l);
    if (rc == 0 && c->durable)
        listing_add(dst, PLAT_FS_DIR, 0, &c->flush);
    return rc;
}

static int flush_all(TreeCopy *c)
{
    for (int i = 0; i < c->flush.n; i++) {
        const Listed *e = &c->flush.e[i];
        if (e->kind == PLAT_FS_DIR) {
            if (plat_fs_sync_dir(e->name) != PLAT_FS_OK)
                return refused(c, e->name);
            continue;
        }
        PlatFile f = plat_fs_open(e->name, 0, NULL);
        int ok = f && plat_file_fsync(f);
        if (!ok)
            refused(c, e->name);
        plat_file_close(f);
        if (!ok)
            return -1;
    }
    return 0;
}

int copy_tree(const char *src, const char *dst, const char *base, int durable, TreeSame same,
              TreeCount *count)
{
    *count = {};
    uint8_t *buf = (uint8_t *)malloc(2 * PIECE);
    if (!buf)
        rt_fatal("fs: %s", "copy buffer");
    TreeCopy c = {durable, same, count, buf, {}, NULL, {}};
    int rc = copy_dir(&c, src, dst, base);
    if (rc == 0 && durable)
        rc = flush_all(&c);
    // The callers' messages say what failed; this line says where and why.
    if (c.failed)
        rt_log("fs: copying %s to %s: %s: %s", src, dst, c.failed, c.why);
    free(c.failed);
    listing_free(&c.flush);
    free(buf);
    return rc;
}

// --- removal and moves ---------------------------------------------------------------------------

static int remove_entry(const char *path, int kind);

// Removes everything in a folder, each entry tried even after a failure.
static int remove_entries(const char *path)
{
    Listing l;
    int rc = listing_read(path, &l) == PLAT_FS_OK ? 0 : -1;
    for (int i = 0; i < l.n; i++) {
        char *p = path_join(path, l.e[i].name);
        if (remove_entry(p, l.e[i].kind))
            rc = -1;
        free(p);
    }
    listing_free(&l);
    return rc;
}

// Removes an entry of a known kind; a listing gives the kinds of a folder's entries.
static int remove_entry(const char *path, int kind)
{
    if (kind == PLAT_FS_MISSING)
        return 0;
    if (kind != PLAT_FS_DIR)
        return plat_fs_unlink(path) == PLAT_FS_OK ? 0 : -1;
    int rc = remove_entries(path);
    if (plat_fs_rmdir(path) != PLAT_FS_OK)
        rc = -1;
    return rc;
}

int remove_tree(const char *path)
{
    return remove_entry(path, plat_fs_kind(path));
}

int empty_dir(const char *path)
{
    return remove_entries(path);
}

int move_dir(const char *from, const char *to, int durable)
{
    for (uint32_t i = 0;; i++) {
        int st = plat_fs_rename(from, to, durable);
        if (st == PLAT_FS_OK)
            return 0;
        if (st != PLAT_FS_BUSY || i + 1 >= MOVE_TRIES)
            return -1;
        plat_sleep_ms(MOVE_RETRY_MS);
    }
}
