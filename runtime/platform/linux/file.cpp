// Files by path, file handles and file-system operations with status codes on Linux.
//
// Every descriptor opened here is close-on-exec, so child processes never inherit them.
#include "runtime/platform/linux/fd.h"
#include "runtime/platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// Maps the platform layer's file interface onto Linux system calls. The plain file functions
// answer 0, NULL or -1 on failure, while the operations with status codes pass errno through
// status_of or fs_err. Reading by path goes through open_regular, and the handles given out are
// descriptors encoded by handle_of and decoded by fd_of. An atomic write runs in a fixed order:
// temporary file, fsync, rename, then a sync of the folder. A lock lives in a descriptor that is
// deliberately left open.
enum {
    PATH_COPY_MAX = 4096,
    ATOMIC_TEMP_MAX = 4160,
    LINK_HOPS_MAX = 40, // as many links as the system follows in one path
    LOCK_HOLDER_TRIES = 20,
    LOCK_HOLDER_WAIT_US = 10000,
};

// One byte under 1 GiB, so plat_file_read's extra byte for the terminator brings the largest
// allocation to exactly 1 GiB.
static const size_t FILE_READ_MAX = 0x3FFFFFFF;

// Descriptor 0 is valid but would look like NULL, so handles are shifted by one: descriptor 0
// becomes handle 1, and a failed open's -1 becomes NULL.
static PlatFile handle_of(int fd)
{
    return fd < 0 ? NULL : (PlatFile)(intptr_t)(fd + 1);
}

// Undoes handle_of. NULL turns into -1, which system calls refuse with EBADF.
static int fd_of(PlatFile f)
{
    return (int)(intptr_t)f - 1;
}

// ENOTDIR counts as not found because a path that runs through a plain file, such as "a.txt/b",
// names nothing. Codes not listed, such as EACCES or ENOSPC, become PLAT_FS_ERROR, and the detail
// then survives only in errno.
static int fs_err(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return PLAT_FS_NOT_FOUND;
    case EEXIST:
        return PLAT_FS_EXISTS;
    case ENOTEMPTY:
        return PLAT_FS_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY:
        return PLAT_FS_BUSY;
    default:
        return PLAT_FS_ERROR;
    }
}

// Must wrap the system call directly, since any call in between could change errno. A mkdir that
// returns -1 with EEXIST gives PLAT_FS_EXISTS.
static int status_of(int rc)
{
    return rc == 0 ? PLAT_FS_OK : fs_err(errno);
}

// write may accept fewer bytes than asked, so plat_each_byte is given a callback that takes the
// current position and the bytes left. The cast only fits its parameter type; the data is not
// modified.
int plat_fd_write_all(int fd, const void *data, size_t n)
{
    return plat_each_byte((char *)data, n,
                          [fd](const char *p, size_t left) { return write(fd, p, left); });
}

// Synchronises the folder that holds path ("/" for a top-level name, "." without a '/').
static void sync_dir_of(const char *path)
{
    char dir[PATH_COPY_MAX];
    const char *slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        // For "/var/log/a.txt" the last slash is at index 8, so the 8 characters "/var/log" are
        // copied.
        size_t n = (size_t)(slash - path);
        if (n >= sizeof dir)
            return;
        memcpy(dir, path, n);
        dir[n] = 0;
    }
    plat_fs_sync_dir(dir);
}

// Opens a regular file for reading, or with extra flags: opened without blocking, since a FIFO
// would wait for a writer (for ever, when a user names one), and anything but a regular file is
// closed again with errno ENOENT. -1 on failure, errno set.
static int open_regular(const char *path, int flags)
{
    // O_NONBLOCK matters only for the open itself and is taken off again below.
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The check looks at the open descriptor, not the path, so it judges the file really opened
    // even if the name is moved meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Closed before errno is set, because close may change errno itself.
        close(fd);
        // What the system itself answers for a special file it cannot open; plat_fs_why tells it.
        errno = ENXIO;
        return -1;
    }
    // Clears just the one flag, so O_DIRECT from plat_file_open_unbuffered stays in force.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// --- whole files and folders ------------------------------------------------------------------

int plat_file_exists(const char *path)
{
    // stat follows links: a link to a file counts, a dangling one does not. Devices and FIFOs
    // count as files here.
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int plat_dir_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: nothing has to exist, and ".." and links stay as they are. With "/home"
// as the current folder, "a/../b" becomes "/home/a/../b".
int plat_full_path(const char *path, char *out, size_t cap)
{
    int n;
    if (path[0] == '/') {
        n = snprintf(out, cap, "%s", path);
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return 0;
        n = snprintf(out, cap, "%s/%s", cwd, path);
    }
    // snprintf returns the length it needed, so a result of cap or more means the path was cut.
    return n >= 0 && (size_t)n < cap;
}

// Errors are not reported, and an existing folder is simply passed over; a caller notices a
// failure when it uses the folder.
void plat_file_mkdir_p(const char *path)
{
    char copy[PATH_COPY_MAX];
    size_t n = strlen(path);
    if (n >= sizeof copy)
        return;
    memcpy(copy, path, n + 1);
    // Cuts the copy at each separator in turn, so "a/b/c" makes "a" and "a/b" here and "a/b/c"
    // after the loop. Starting at 1 keeps a leading '/' from leaving an empty path.
    for (size_t i = 1; i < n; i++) {
        if (copy[i] != '/' && copy[i] != '\\')
            continue;
        char sep = copy[i];
        copy[i] = 0;
        mkdir(copy, 0755);
        copy[i] = sep;
    }
    mkdir(copy, 0755);
}

// The caller frees the result with free. A zero byte follows the content, so text can be used as a
// string. An empty file, one above FILE_READ_MAX and any failure all give NULL, and *size is set
// only on success.
void *plat_file_read(const char *path, size_t *size)
{
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0)
        return NULL;
    struct stat st;
    char *buf = NULL;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && (size_t)st.st_size <= FILE_READ_MAX) {
        size_t want = (size_t)st.st_size, got = 0;
        buf = (char *)malloc(want + 1);
        while (buf && got < want) {
            ssize_t k = read(fd, buf + got, want - got);
            if (k < 0 && errno == EINTR)
                continue;
            // End of file before want bytes means the file shrank after fstat; the partial content
            // is then dropped.
            if (k <= 0)
                break;
            got += (size_t)k;
        }
        if (buf && got == want) {
            buf[want] = 0;
            if (size)
                *size = want;
        } else {
            free(buf);
            buf = NULL;
        }
    }
    close(fd);
    return buf;
}

// The old content is gone as soon as the file opens, so a failure midway leaves a partial file.
// plat_file_write_atomic keeps the old one until the new one is complete.
int plat_file_write(const char *path, const void *data, size_t n)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    int ok = plat_fd_write_all(fd, data, n);
    // close stands first so that it runs even after a failed write, and its own error counts as a
    // failure too.
    return close(fd) == 0 && ok;
}

// The temporary's name carries the process and thread ids and 64 random bits, so no other
// writer can guess it, and it is created exclusively without following links, so a file or
// link planted under that name is never written through.
static int atomic_temp_open(const char *path, char *tmp, size_t cap)
{
    // Only a name that is already taken is worth another try; any other error ends the loop at
    // once.
    for (int attempt = 0; attempt < 8; attempt++) {
        uint64_t nonce = 0;
        if (getrandom(&nonce, sizeof nonce, 0) != (ssize_t)sizeof nonce)
            nonce ^= plat_now_ns() * 0x9E3779B97F4A7C15ull + (uint64_t)attempt;
        // Path "a.cfg", process 12, thread 13 and nonce 255 give
        // "a.cfg.12.13.00000000000000ff.tmp". The temporary lies in the target's own folder, since
        // rename cannot cross file systems.
        int n = snprintf(tmp, cap, "%s.%u.%u.%016llx.tmp", path, (unsigned)plat_process_id(),
                         (unsigned)plat_thread_id(), (unsigned long long)nonce);
        if (n < 0 || (size_t)n >= cap)
            return -1;
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int plat_file_write_atomic(const char *path, const void *data, size_t n)
{
    PlatBytes whole = {data, n};
    return plat_file_write_atomic_parts(path, &whole, 1);
}

// Writes the parts one after another into a temporary and renames it over path, so a reader sees
// either the old content or all of the new.
int plat_file_write_atomic_parts(const char *path, const PlatBytes *parts, int n)
{
    // rename needs write permission only on the folder and would replace a read-only file, so that
    // case is refused here. A missing target is fine.
    if (access(path, W_OK) != 0 && errno != ENOENT)
        return 0;
    char tmp[ATOMIC_TEMP_MAX];
    int fd = atomic_temp_open(path, tmp, sizeof tmp);
    if (fd < 0)
        return 0;
    int ok = 1;
    for (int i = 0; i < n && ok; i++)
        ok = plat_fd_write_all(fd, parts[i].data, parts[i].n);
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, path) == 0;
    if (!ok) {
        unlink(tmp);
        return 0;
    }
    // Makes the rename itself last through a crash. Its outcome does not change the result,
    // because the new file is already in place.
    sync_dir_of(path);
    return 1;
}

// Replaces an existing target in one step; both paths must be on the same file system. The content
// of from is not synchronised here, which is what plat_file_flush is for.
int plat_file_replace(const char *from, const char *to)
{
    if (rename(from, to) != 0)
        return 0;
    sync_dir_of(to);
    return 1;
}

// fsync works on the file, not the descriptor, so it also covers data written earlier through
// another one.
int plat_file_flush(const char *path)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// The order matters: fflush hands the C library's buffer to the kernel, and only then can fsync
// bring those bytes to the disk.
int plat_file_sync(FILE *stream)
{
    if (fflush(stream) != 0)
        return 0;
    return fsync(fileno(stream)) == 0;
}

void plat_file_delete(const char *path)
{
    unlink(path);
}

int plat_file_truncate(const char *path, uint64_t size)
{
    return truncate(path, (off_t)size) == 0;
}

int64_t plat_file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}

// Setting it clears the write bit for owner, group and others, but clearing it gives back only the
// owner's: 0664 becomes 0444 and then 0644.
int plat_file_set_readonly(const char *path, int on)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    mode_t mode = st.st_mode & 07777;
    mode = on ? mode & ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
    return chmod(path, mode) == 0;
}

// Compares bytes, so case matters, and an empty ext matches every name.
static int ends_with(const char *name, const char *ext)
{
    size_t n = strlen(name), e = strlen(ext);
    return n >= e && memcmp(name + n - e, ext, e) == 0;
}

// Passes bare names without the folder, in the order the system returns them, and leaves out names
// that begin with a dot. A name is valid only during the callback. A callback that returns 0 ends
// the listing, which still counts as success.
int plat_file_list(const char *dir, const char *ext, PlatFileListFn cb, void *ctx)
{
    DIR *d = opendir(dir);
    if (!d)
        return 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.' || !ends_with(e->d_name, ext))
            continue;
        if (!cb(e->d_name, ctx))
            break;
    }
    closedir(d);
    return 1;
}

// Earlier content is dropped at opening; from then on O_APPEND puts each write at the current end
// of the file.
PlatAppend plat_append_open(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return (PlatAppend)handle_of(fd);
}

// A record goes out in one write call, not a loop, so that it is not split over several. A short
// write counts as failure although some of its bytes are in the file.
int plat_append_write(PlatAppend f, const void *data, size_t n)
{
    if (!f)
        return 0;
    ssize_t k;
    do {
        k = write(fd_of((PlatFile)f), data, n);
    } while (k < 0 && errno == EINTR);
    return k >= 0 && (size_t)k == n;
}

int plat_temp_dir(char *out, size_t cap)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !dir[0])
        dir = "/tmp";
    size_t n = strlen(dir);
    // "/tmp//" becomes "/tmp", while a lone "/" is kept.
    while (n > 1 && dir[n - 1] == '/')
        n--;
    if (n >= cap)
        return 0;
    memcpy(out, dir, n);
    out[n] = 0;
    return 1;
}

int plat_exe_path(char *out, size_t cap)
{
    if (cap < 2)
        return 0;
    // readlink adds no terminator and cuts silently, so a result that fills all cap - 1 bytes is
    // taken as cut. With cap 16, at most 14 characters are accepted.
    ssize_t n = readlink("/proc/self/exe", out, cap - 1);
    if (n <= 0 || (size_t)n >= cap - 1)
        return 0;
    out[n] = 0;
    return 1;
}

// The length leaves out the separator, and the later of the two kinds wins: "a/b\c" gives 3, "/x"
// gives 0, and a bare name gives -1.
ptrdiff_t plat_path_dir_len(const char *path)
{
    const char *slash = strrchr(path, '/'), *back = strrchr(path, '\\');
    const char *cut = back && (!slash || back > slash) ? back : slash;
    return cut ? cut - path : -1;
}

// "/usr/bin/app" yields "/usr/bin". An executable directly under "/" yields an empty text, from
// which plat_exe_beside still builds a correct "/name".
int plat_exe_dir(char *out, size_t cap)
{
    char exe[4096];
    if (!plat_exe_path(exe, sizeof exe))
        return 0;
    ptrdiff_t n = plat_path_dir_len(exe);
    if (n < 0 || (size_t)n >= cap)
        return 0;
    memcpy(out, exe, (size_t)n);
    out[n] = 0;
    return 1;
}

int plat_exe_beside(const char *name, char *out, size_t cap)
{
    char dir[4096];
    if (!plat_exe_dir(dir, sizeof dir))
        return 0;
    int n = snprintf(out, cap, "%s/%s", dir, name);
    return n > 0 && (size_t)n < cap;
}

// Answers only when standard error goes to a regular file; a terminal or pipe has no file path to
// give.
int plat_stderr_path(char *out, size_t cap)
{
    struct stat st;
    if (cap < 2 || fstat(2, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    ssize_t n = readlink("/proc/self/fd/2", out, cap - 1);
    if (n <= 0 || (size_t)n >= cap - 1)
        return 0;
    out[n] = 0;
    return 1;
}

int plat_stderr_console(void)
{
    return isatty(2);
}

// --- handles ----------------------------------------------------------------------------------

PlatFile plat_file_open(const char *path)
{
    return handle_of(open_regular(path, O_RDONLY));
}

// O_DIRECT bypasses the page cache, so buffer, length and offset must be aligned as the file
// system demands. Where it is not supported, the open fails.
PlatFile plat_file_open_unbuffered(const char *path)
{
    return handle_of(open_regular(path, O_RDONLY | O_DIRECT));
}

void plat_file_close(PlatFile f)
{
    if (f)
        close(fd_of(f));
}

// Leaves the file position alone, so threads can share a handle. The result may be less than n,
// and 0 means the end of the file.
int64_t plat_file_pread(PlatFile f, void *buf, uint32_t n, uint64_t off)
{
    ssize_t k;
    do {
        k = pread(fd_of(f), buf, n, (off_t)off);
    } while (k < 0 && errno == EINTR);
    // EFAULT means the buffer could not be written to, not that the file failed, so it has its own
    // result.
    if (k < 0)
        return errno == EFAULT ? -2 : -1;
    return k;
}

int64_t plat_file_pwrite(PlatFile f, const void *buf, uint32_t n, uint64_t off)
{
    ssize_t k;
    do {
        k = pwrite(fd_of(f), buf, n, (off_t)off);
    } while (k < 0 && errno == EINTR);
    return k < 0 ? -1 : k;
}

int plat_file_set_size(PlatFile f, uint64_t size)
{
    return status_of(ftruncate(fd_of(f), (off_t)size));
}

int plat_file_fsync(PlatFile f)
{
    return fsync(fd_of(f)) == 0;
}

// 2 seconds and 5 nanoseconds give 2000000005.
static uint64_t ns_of(struct timespec ts)
{
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// volume and file_id together name the file; size and the times help tell whether it changed.
// create_time holds st_ctim, which also moves on a write or chmod.
static void id_of(const struct stat *st, PlatFileId *id)
{
    id->volume = (uint64_t)st->st_dev;
    id->file_id = (uint64_t)st->st_ino;
    id->size = (uint64_t)st->st_size;
    id->write_time = ns_of(st->st_mtim);
    id->create_time = ns_of(st->st_ctim);
}

int plat_file_id(PlatFile f, PlatFileId *id)
{
    struct stat st;
    if (fstat(fd_of(f), &st) != 0)
        return 0;
    id_of(&st, id);
    return 1;
}

// Maps the size the file has at this moment, and the mapping outlives the handle. An empty file
// gives NULL because mmap refuses a length of zero. Touching pages beyond the end after the file
// shrinks raises SIGBUS.
const void *plat_file_map(PlatFile f)
{
    struct stat st;
    if (fstat(fd_of(f), &st) != 0 || st.st_size <= 0)
        return NULL;
    void *p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd_of(f), 0);
    return p == MAP_FAILED ? NULL : p;
}

// --- file-system operations with status codes -------------------------------------------------

int plat_fs_kind(const char *path)
{
    // lstat does not follow links, so even a dangling one is reported as a link. Devices and FIFOs
    // fall under PLAT_FS_FILE.
    struct stat st;
    if (lstat(path, &st) != 0)
        return PLAT_FS_MISSING;
    if (S_ISLNK(st.st_mode))
        return PLAT_FS_LINK;
    return S_ISDIR(st.st_mode) ? PLAT_FS_DIR : PLAT_FS_FILE;
}

int plat_fs_id(const char *path, PlatFileId *id)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    id_of(&st, id);
    return 1;
}

int plat_fs_mkdir(const char *path)
{
    return status_of(mkdir(path, 0755));
}

int plat_fs_rmdir(const char *path)
{
    // rmdir refuses a link to a folder; unlink removes the link and leaves the folder behind it
    // alone.
    if (plat_fs_kind(path) == PLAT_FS_LINK)
        return status_of(unlink(path));
    return status_of(rmdir(path));
}

int plat_fs_unlink(const char *path)
{
    return status_of(unlink(path));
}

// Without the kernel's no-replace flag a file is moved by a hard link, which fails when the
// target exists, and then its old name is removed; a folder cannot be linked, so it is renamed
// only after checking that nothing stands at the target.
static int rename_fallback(const char *from, const char *to)
{
    if (plat_fs_kind(to) != PLAT_FS_MISSING)
        return PLAT_FS_EXISTS;
    if (plat_fs_kind(from) == PLAT_FS_DIR)
        return status_of(rename(from, to));
    if (link(from, to) != 0)
        return fs_err(errno);
    // If the old name cannot be removed, the new one is taken back so the file does not keep two
    // names. errno is saved first because the second unlink may overwrite it.
    if (unlink(from) != 0) {
        int err = errno;
        unlink(to);
        return fs_err(err);
    }
    return PLAT_FS_OK;
}

int plat_fs_rename(const char *from, const char *to, int durable)
{
    int st;
    // The flag makes the check and the move one step, so an existing target is never overwritten
    // and gives PLAT_FS_EXISTS.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        st = PLAT_FS_OK;
    } else if (errno == EINVAL || errno == ENOSYS) {
        // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call.
        st = rename_fallback(from, to);
    } else {
        st = fs_err(errno);
    }
    if (st == PLAT_FS_OK && durable) {
        // A move changes two folders: one loses an entry and the other gains one.
        sync_dir_of(from);
        sync_dir_of(to);
    }
    return st;
}

int plat_fs_link(const char *existing, const char *path)
{
    return status_of(link(existing, path));
}

// 1 for an ordinary file, 2 after one plat_fs_link, 0 when the path cannot be examined.
uint32_t plat_fs_links(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    return (uint32_t)st.st_nlink;
}

// Writes a folder's entries to the disk. Synchronising a file saves its content but not
// necessarily its name.
int plat_fs_sync_dir(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fs_err(errno);
    int st = status_of(fsync(fd));
    close(fd);
    return st;
}

// Unlike plat_file_list, names with a leading dot are included, and links are reported as links.
int plat_fs_list(const char *dir, PlatFsListFn cb, void *ctx)
{
    DIR *d = opendir(dir);
    if (!d)
        return fs_err(errno);
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        // Looked up relative to the open folder; an entry that vanished since readdir is skipped.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        int kind = S_ISLNK(st.st_mode)   ? PLAT_FS_LINK
                   : S_ISDIR(st.st_mode) ? PLAT_FS_DIR
                                         : PLAT_FS_FILE;
        uint64_t size = kind == PLAT_FS_FILE ? (uint64_t)st.st_size : 0;
        if (!cb(e->d_name, kind, size, ctx))
            break;
    }
    closedir(d);
    return PLAT_FS_OK;
}

// Only a regular file opens; anything else answers PLAT_FS_NOT_FOUND.
PlatFile plat_fs_open(const char *path, int write, int *err)
{
    int fd = open_regular(path, write ? O_RDWR : O_RDONLY);
    // A folder opened for writing fails with EISDIR, while for reading it opens and open_regular
    // turns it down with ENXIO; both get the same answer.
    if (err)
        *err = fd >= 0                             ? PLAT_FS_OK
               : errno == EISDIR || errno == ENXIO ? PLAT_FS_NOT_FOUND
                                                   : fs_err(errno);
    return handle_of(fd);
}

// O_EXCL refuses any name already present, even a dangling link, with PLAT_FS_EXISTS.
PlatFile plat_fs_create(const char *path, int *err)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (err)
        *err = fd < 0 ? fs_err(errno) : PLAT_FS_OK;
    return handle_of(fd);
}

// Call it right after the failure, before anything else changes errno.
const char *plat_fs_why(void)
{
    return errno == ENXIO ? "not a regular file" : strerror(errno);
}

int plat_file_path(PlatFile f, char *out, size_t cap)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd_of(f));
    // With cap 0, cap - 1 would wrap to a huge size, so readlink is not called at all.
    ssize_t n = cap ? readlink(link, out, cap - 1) : -1;
    if (n < 0 || (size_t)n >= cap - 1)
        return 0;
    out[n] = 0;
    return 1;
}

int plat_fs_target(const char *path, char *out, size_t cap)
{
    char cur[PATH_COPY_MAX], next[PATH_COPY_MAX];
    if (snprintf(cur, sizeof cur, "%s", path) >= (int)sizeof cur)
        return 0;
    // Allows 40 links plus one last readlink that finds the end of the chain. Links that form a
    // circle run out of hops and give 0.
    for (int hop = 0; hop <= LINK_HOPS_MAX; hop++) {
        ssize_t n = readlink(cur, next, sizeof next - 1);
        if (n < 0) {
            // Not a link (EINVAL) or nothing there: this is where the path leads.
            if (errno != EINVAL && errno != ENOENT)
                return 0;
            int k = snprintf(out, cap, "%s", cur);
            return k >= 0 && (size_t)k < cap;
        }
        next[n] = 0;
        // A relative target is relative to the link's own folder.
        const char *slash = strrchr(cur, '/');
        // For the link "/a/b/l" with target "c", the slash is at 4, so dir is 5 and "/a/b/" joins
        // "c" into "/a/b/c". An absolute target replaces the whole path.
        int dir = next[0] == '/' || !slash ? 0 : (int)(slash - cur) + 1;
        char joined[PATH_COPY_MAX];
        if (snprintf(joined, sizeof joined, "%.*s%s", dir, cur, next) >= (int)sizeof joined)
            return 0;
        memcpy(cur, joined, sizeof cur);
    }
    return 0;
}

// The process id the holder of a lock file wrote into it; the holder writes it just after it
// took the lock, so an empty file is read again for a moment.
static int lock_holder(int fd)
{
    // 20 tries of 10 ms wait at most about 200 ms; 0 then means the holder is unknown.
    for (int i = 0; i < LOCK_HOLDER_TRIES; i++) {
        char text[24] = {};
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        int pid = n > 0 ? atoi(text) : 0;
        if (pid > 0)
            return pid;
        usleep(LOCK_HOLDER_WAIT_US);
    }
    return 0;
}

// Returns 1 when the lock is taken, 0 when it is held elsewhere, with the holder's process id or 0
// in *holder, and -1 when the file cannot be opened or locked.
int plat_file_lock(const char *path, int *holder)
{
    *holder = 0;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        char text[24];
        int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
        // Should the id not be written, the lock holds all the same: only a refused process
        // misses it. The descriptor stays open, so the lock lasts until the process ends.
        if (ftruncate(fd, 0) == 0)
            plat_fd_write_all(fd, text, (size_t)n);
        return 1;
    }
    // Kept now because lock_holder and close may change errno.
    int busy = errno == EWOULDBLOCK;
    if (busy)
        *holder = lock_holder(fd);
    close(fd);
    return busy ? 0 : -1;
}
