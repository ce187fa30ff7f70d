// What the units of the file-system family call of each other: the profile storage and its
// tree operations (fs_profile), the save data's working copy, change tracking, commits and
// recovery (fs_save), and the mount table's hooks for the probe (fs_host).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/platform/platform.h"

// Every host path of the profile layout is built in a buffer of this size; the profile folder's
// own path is shorter than FS_PROFILE_CAP.
enum { FS_PATH_CAP = 1100, FS_PROFILE_CAP = 1024 };

// Console results (module 2, the file system) that more than one unit returns.
enum : uint32_t {
    FS_OK = 0,
    FS_NOT_FOUND = 0x202,
    FS_EXISTS = 0x402,
    FS_NOT_EMPTY = 0x1002,
    FS_READ_ONLY = 0x6402,
    FS_NO_SUCH_DATA = 0x7D402,
    FS_BAD_ARGUMENT = 0x2EE202,
    FS_BAD_PATH = 0x2EE602,
    FS_GROW_WITHOUT_APPEND = 0x2F5E02,
    FS_WRONG_MODE = 0x307402,
};

// Formats a path into out (FS_PATH_CAP bytes); 0 when it does not fit.
int fs_path(char *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// --- folder listings (fs_profile) -------------------------------------------------------------

typedef struct Listed {
    char *name; // own heap copy
    int kind;   // PLAT_FS_FILE, PLAT_FS_DIR or PLAT_FS_LINK
    uint64_t size;
} Listed;

typedef struct Listing {
    Listed *e;
    int n;
    int cap;
} Listing;

// Lists a folder in the platform's order; the platform result (the listing is empty on
// failure). An allocation failure ends the process.
int listing_read(const char *dir, Listing *out);
void listing_free(Listing *l);

// --- profile storage (fs_profile) -------------------------------------------------------------

// Runs the storage start once (later calls return at once): the profile layout, the save
// recovery, an emptied temporary folder.
void storage_start(void);
// The profile folder, fixed once the storage has started.
const char *fs_profile_dir(void);

// --- tree operations (fs_profile) --------------------------------------------------------------

typedef struct TreeCount {
    int files;      // files made
    int linked;     // of them, hard links to the base
    uint64_t bytes; // bytes copied
} TreeCount;

// Answers 1 when the file of src is known to hold what the file of base does, so that no compare
// is needed.
typedef int (*TreeSame)(const char *file, const char *base_file);

// Copies the tree src into the new folder dst. A file equal in size and bytes to the file of the
// same relative path under base (when base is not NULL) becomes a hard link to it; same, when not
// NULL, spares the compare of files it knows. In durable mode every file copied is flushed to
// disk, every folder after its entries, and every file made is a crash point of the save commit.
// Links are skipped. 0, or -1 at the first failure (what was made stays); a failure of the system
// is logged with the path it refused and why.
int copy_tree(const char *src, const char *dst, const char *base, int durable, TreeSame same,
              TreeCount *count);
// Removes a file, a link (never followed) or a folder with everything in it; a missing path is
// success. 0 or -1.
int remove_tree(const char *path);
// Removes everything in a folder and keeps the folder. 0 or -1.
int empty_dir(const char *path);
// Renames a folder without replacing an existing target, with durable set both parent folders
// flushed afterwards; a busy target is retried for 2 seconds. 0 or -1.
int move_dir(const char *from, const char *to, int durable);
// Makes a folder and its parents; a path that is too long or cannot be made ends the process.
void make_dirs(const char *path);

// --- save data (fs_save) -----------------------------------------------------------------------

// Builds the save paths of the profile folder for the local user and makes the transaction and
// backup folders (storage start).
void save_paths_init(const char *profile, const uint64_t uid[2]);
// The committed save and the working copy that the save mounts show.
const char *save_root_path(void);
const char *save_work_path(void);
// Finishes or rolls back what a crash left of a commit, before any save mount exists.
void save_recover(void);

// tx_lock: held while a save mount is made or removed, and for a whole commit.
void save_tx_lock(void);
void save_tx_unlock(void);
// With tx_lock held, before a save mount is added: the first one makes the working copy.
void save_mount_begin_locked(void);
// With tx_lock held, after: a mount added counts; a failed first mount deletes the copy again.
void save_mount_end_locked(int added);
// With tx_lock held: one save mount fewer; the last one discards the working copy (after
// retrying a failed commit of the state it holds).
void save_unmount_locked(void);

// Every change of the working copy is bracketed by save_touched and save_change_end: the first
// waits for a pending commit, takes the change lock shared (a commit's copy takes it exclusively,
// so it never sees a change half made) and marks the save changed.
void save_touched(void);
void save_change_end(void);
// Within a change: what it touched, a file's bytes (by its open file) or a path with everything
// below it. A commit compares only what was touched, or changed on the host, since the last one.
void save_touch_file(PlatFile file);
void save_touch_path(const char *host_path);
// A save file opened for writing counts until it is closed (the close is a change of its own).
void save_writer_opened(void);
void save_writer_closed(void);
// Waits for a pending commit.
void save_commit_wait(void);
// Commit on the save mount: starts a commit of the working copy when it changed; the console
// result.
uint32_t save_commit(void);
// A crash point of the save commit: 1 once the injected crash has happened.
int save_crash_point(void);

// For the probe: the commit step at which the next commits stop as if the process had crashed
// (0 = never); whether the last commit stopped so; and the state a restart of the process would
// clear (the crash injection, the save mount count, the changes of the working copy).
void save_crash_inject(int step);
int save_crash_fired(void);
void save_restart_state(void);

// --- mounts (fs_host) ---------------------------------------------------------------------------

// For the probe's restart: frees every mount of the save's working copy.
void fs_mounts_drop_save(void);
