// The game's save data as transactions: the save mounts show a working copy; a commit builds the
// next committed save beside the current one (unchanged files hard-linked to it, everything
// else copied and flushed), swaps it in with two renames and keeps what it replaced as one of
// three backups; the next start finishes or rolls back whatever a crash left.
//
// Commits run one at a time on the "save commit" thread. A commit request waits for the one
// before it, so the flag that one is pending is cleared only when the last one has ended. Every
// change of the working copy holds the change lock shared and a commit's copy holds it
// exclusively, so a committed file is never a half-made change. A commit that fails leaves the
// save changed; the next Commit, the last Unmount and the exit's flush try it again as long as
// the working copy still holds what the game committed.
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum : uint32_t {
    BACKUPS_KEPT = 3,
    BACKUPS_SEEN = 64, // backup folders considered for pruning
    BACKUP_NAME_CAP = 48,
};

static const uint64_t BUSY_AFTER_CHANGE_NS = 3000000000ull;

// Folders, fixed by the storage start.
static char save_root[FS_PATH_CAP];   // the committed save
static char tx_root[FS_PATH_CAP];     // the transaction folder
static char work_root[FS_PATH_CAP];   // the working copy
static char new_root[FS_PATH_CAP];    // the next committed save while a commit builds it
static char old_root[FS_PATH_CAP];    // the save a commit has just replaced
static char backup_root[FS_PATH_CAP]; // backups of replaced saves

static std::atomic<int32_t> save_writers; // open save writers, plus 1 per pending commit
static std::atomic<int32_t> save_dirty;   // the working copy holds changes no commit took
static std::atomic<int64_t> save_changed_ns;
static std::atomic<uint64_t> change_seq; // counts the changes of the working copy
static std::atomic<int> quiet_commits;

// Under pend_lock: a commit is pending or running, and whether the last one failed (with the
// change count it had copied and why).
static PlatMutex pend_lock;
static PlatCond pend_cv;
static int commit_pending;
static int commit_failed;
static uint64_t failed_seq;
static const char *failed_why;

static PlatMutex tx_lock;
static int save_mounts; // open save mounts; under tx_lock
static PlatMutex change_lock;

// Set by the commit in progress, read by the one that ends it: the change count it copied, why
// it failed, and whether it was a retry given up because the save changed since.
static uint64_t commit_seq;
static const char *commit_why;
static int commit_skipped;

// Crash injection for the probe: the step at which a commit stops as if the process had
// crashed (0 = never), the steps so far and whether the crash happened.
static int tx_crash_at, tx_step;
static bool tx_dead;

// --- paths ---------------------------------------------------------------------------------------

static void path_or_die(char *out, const char *fmt, const char *dir)
{
    if (!fs_path(out, fmt, dir))
        rt_fatal("fs: %s", "save path");
}

// A save of another identity is what a lost or emptied account.uid leaves behind: this run
// cannot see it, so it is named, and left as it is.
static void others_note(const char *save, const char *user)
{
    Listing l;
    if (listing_read(save, &l) != PLAT_FS_OK)
        return;
    for (int i = 0; i < l.n; i++)
        if (strcmp(l.e[i].name, user))
            rt_log("fs: %s/%s is the save of another account identity than this profile's %s "
                   "(account.uid); it is kept, and not used",
                   save, l.e[i].name, user);
    listing_free(&l);
}

// A committed save that is a link (to a synced folder, say) does not stay one: the next commit
// moves the link aside like any replaced save and makes a folder in its place.
static void link_note(void)
{
    if (plat_fs_kind(save_root) != PLAT_FS_LINK)
        return;
    char target[FS_PATH_CAP];
    if (!plat_fs_target(save_root, target, sizeof target))
        snprintf(target, sizeof target, "(a target that cannot be read)");
    rt_log("fs: the committed save %s is a link to %s; the next commit replaces the link with a "
           "folder of its own and keeps the link among the backups in %s",
           save_root, target, backup_root);
}

void save_paths_init(const char *profile, const uint64_t uid[2])
{
    char user[40];
    snprintf(user, sizeof user, "%016llx%016llx", (unsigned long long)uid[1],
             (unsigned long long)uid[0]);
    char save[FS_PATH_CAP];
    path_or_die(save, "%s/save", profile);
    if (!fs_path(save_root, "%s/%s", save, user))
        rt_fatal("fs: %s", "save path");
    path_or_die(tx_root, "%s/save-tx", profile);
    path_or_die(work_root, "%s/work", tx_root);
    path_or_die(backup_root, "%s/save-backup", profile);
    make_dirs(tx_root);
    make_dirs(backup_root);
    path_or_die(new_root, "%s/new", tx_root);
    path_or_die(old_root, "%s/old", tx_root);
    others_note(save, user);
    link_note();
}

const char *save_root_path(void)
{
    return save_root;
}

const char *save_work_path(void)
{
    return work_root;
}

// --- backups -------------------------------------------------------------------------------------

static int name_cmp(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// A backup is renamed to a name pruning does not count before it is deleted, so that a process
// that ends during the deletion leaves no half-deleted backup that looks whole; recovery
// finishes such deletions.
static const char DELETING[] = ".deleting-";

static void backup_delete(const char *name)
{
    char path[FS_PATH_CAP], aside[FS_PATH_CAP];
    if (!fs_path(path, "%s/%s", backup_root, name) ||
        !fs_path(aside, "%s/%s%s", backup_root, DELETING, name) || move_dir(path, aside, 0) ||
        remove_tree(aside))
        rt_log("fs: cannot delete the old save backup %s", name);
}

// Deletes what an earlier deletion of a backup left.
static void backups_finish_deletions(void)
{
    Listing l;
    if (listing_read(backup_root, &l) != PLAT_FS_OK)
        return;
    for (int i = 0; i < l.n; i++) {
        char path[FS_PATH_CAP];
        if (strncmp(l.e[i].name, DELETING, strlen(DELETING)))
            continue;
        if (!fs_path(path, "%s/%s", backup_root, l.e[i].name) || remove_tree(path))
            rt_log("fs: cannot finish deleting the old save backup %s", l.e[i].name);
    }
    listing_free(&l);
}

// Removes all but the newest backups; names sort by their time.
static void backups_prune(void)
{
    Listing l;
    if (listing_read(backup_root, &l) != PLAT_FS_OK)
        return;
    char *names[BACKUPS_SEEN];
    uint32_t n = 0;
    for (int i = 0; i < l.n && n < BACKUPS_SEEN; i++) {
        const char *name = l.e[i].name;
        if (l.e[i].kind == PLAT_FS_DIR && name[0] >= '0' && name[0] <= '9' &&
            strlen(name) < BACKUP_NAME_CAP)
            names[n++] = l.e[i].name;
    }
    qsort(names, n, sizeof *names, name_cmp);
    for (uint32_t i = 0; n > BACKUPS_KEPT && i < n - BACKUPS_KEPT; i++)
        backup_delete(names[i]);
    listing_free(&l);
}

// Moves the old folder, when there is one, into the backups under the current UTC time. The move
// is not flushed: should it be lost, the old folder is back in the transaction folder, and the
// next recovery moves it again.
static void rotate_backup(void)
{
    if (plat_fs_kind(old_root) == PLAT_FS_MISSING)
        return;
    uint64_t ns = plat_unix_time_ns();
    struct tm tm = {};
    plat_gmtime((int64_t)(ns / 1000000000ull), &tm);
    char name[BACKUP_NAME_CAP], path[FS_PATH_CAP];
    snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d-%03u", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned)(ns / 1000000 % 1000));
    int fits = fs_path(path, "%s/%s", backup_root, name);
    for (int k = 1; fits && plat_fs_kind(path) != PLAT_FS_MISSING; k++)
        fits = fs_path(path, "%s/%s-%d", backup_root, name, k);
    if (!fits || move_dir(old_root, path, 0)) {
        rt_log("fs: cannot move the replaced save to save-backup; deleted");
        remove_tree(old_root);
    }
    backups_prune();
}

// --- crash points --------------------------------------------------------------------------------

int save_crash_point(void)
{
    if (tx_crash_at && ++tx_step == tx_crash_at)
        tx_dead = true;
    return tx_dead;
}

void save_crash_inject(int step)
{
    tx_crash_at = step;
}

int save_crash_fired(void)
{
    return tx_dead;
}

// --- what the changes touched -------------------------------------------------------------------

// Since the working copy last equalled the committed save (the snapshot): the files whose bytes a
// change touched, by their identity, and the paths a change made, removed or renamed, each with
// everything below it. A commit links a file that none of them covers and that has not changed on
// the host since the snapshot without comparing it with the committed one.
typedef struct Touched {
    PlatFileId *files;
    int n_files, cap_files;
    char **paths;
    int n_paths, cap_paths;
} Touched;

// File systems stamp a change with a clock that lags by a tick: a file whose status changed less
// than this before the snapshot is compared.
static const uint64_t STAMP_MARGIN_NS = 100000000;

static PlatMutex touch_lock;
static Touched touched;
static uint64_t snapshot_ns; // wall-clock time of the snapshot; 0 for none
// Set by the commit in progress: the marks it took, and the snapshot it makes when it lands.
static Touched commit_touched;
static uint64_t commit_snapshot_ns;

static void *grown(void *array, int *cap, size_t item)
{
    *cap = *cap ? *cap * 2 : 16;
    void *p = realloc(array, (size_t)*cap * item);
    if (!p)
        rt_fatal("fs: %s", "change marks");
    return p;
}

static void touched_add_file_locked(Touched *t, const PlatFileId *id)
{
    for (int i = 0; i < t->n_files; i++)
        if (t->files[i].volume == id->volume && t->files[i].file_id == id->file_id)
            return;
    if (t->n_files == t->cap_files)
        t->files = (PlatFileId *)grown(t->files, &t->cap_files, sizeof *t->files);
    t->files[t->n_files++] = *id;
}

static void touched_add_path_locked(Touched *t, const char *path)
{
    for (int i = 0; i < t->n_paths; i++)
        if (!strcmp(t->paths[i], path))
            return;
    if (t->n_paths == t->cap_paths)
        t->paths = (char **)grown(t->paths, &t->cap_paths, sizeof *t->paths);
    t->paths[t->n_paths] = strdup(path);
    if (!t->paths[t->n_paths])
        rt_fatal("fs: %s", "change marks");
    t->n_paths++;
}

static void touched_free(Touched *t)
{
    for (int i = 0; i < t->n_paths; i++)
        free(t->paths[i]);
    free(t->paths);
    free(t->files);
    *t = {};
}

void save_touch_file(PlatFile file)
{
    PlatFileId id;
    if (!plat_file_id(file, &id))
        return;
    plat_mutex_lock(&touch_lock);
    touched_add_file_locked(&touched, &id);
    plat_mutex_unlock(&touch_lock);
}

void save_touch_path(const char *host_path)
{
    plat_mutex_lock(&touch_lock);
    touched_add_path_locked(&touched, host_path);
    plat_mutex_unlock(&touch_lock);
}

// The working copy equals the committed save as of now (or, for 0, is gone): no marks.
static void touched_reset(uint64_t snapshot)
{
    plat_mutex_lock(&touch_lock);
    touched_free(&touched);
    snapshot_ns = snapshot;
    plat_mutex_unlock(&touch_lock);
}

// After a commit: one that landed makes its snapshot; the marks of one that did not go back.
static void touched_settle(int landed)
{
    plat_mutex_lock(&touch_lock);
    if (landed) {
        snapshot_ns = commit_snapshot_ns;
    } else {
        for (int i = 0; i < commit_touched.n_files; i++)
            touched_add_file_locked(&touched, &commit_touched.files[i]);
        for (int i = 0; i < commit_touched.n_paths; i++)
            touched_add_path_locked(&touched, commit_touched.paths[i]);
    }
    plat_mutex_unlock(&touch_lock);
    touched_free(&commit_touched);
}

static int path_covers(const char *marked, const char *path)
{
    size_t n = strlen(marked);
    return !strncmp(marked, path, n) && (path[n] == 0 || path[n] == '/');
}

// The commit copy's spared compare: the working copy's file is known to hold the committed one's
// bytes when no change touched it since the snapshot, the host shows no change since then either,
// and both have one size.
static int known_same(const char *file, const char *base_file)
{
    uint64_t snapshot = snapshot_ns;
    if (!snapshot)
        return 0;
    for (int i = 0; i < commit_touched.n_paths; i++)
        if (path_covers(commit_touched.paths[i], file))
            return 0;
    PlatFileId id, base;
    int same = plat_fs_id(file, &id) && plat_fs_id(base_file, &base) && id.size == base.size &&
               id.create_time + STAMP_MARGIN_NS < snapshot;
    for (int i = 0; same && i < commit_touched.n_files; i++)
        same = commit_touched.files[i].volume != id.volume ||
               commit_touched.files[i].file_id != id.file_id;
    return same;
}

// --- the commit ----------------------------------------------------------------------------------

static uint32_t commit_fail(const char *why)
{
    rt_log("fs: save commit: %s", why);
    commit_why = why;
    save_dirty.store(1);
    return FS_BAD_ARGUMENT;
}

// Copies the working copy into the new folder while no change of it runs; with only_unchanged,
// only when nothing changed since the failed commit that is tried again. 0 when copied.
static int commit_copy(int only_unchanged, TreeCount *count)
{
    plat_mutex_lock(&change_lock);
    commit_seq = change_seq.load();
    int rc = -1;
    if (!only_unchanged || commit_seq == failed_seq) {
        save_dirty.store(0);
        plat_mutex_lock(&touch_lock);
        commit_touched = touched;
        touched = {};
        plat_mutex_unlock(&touch_lock);
        remove_tree(new_root);
        int linked = plat_fs_kind(save_root) == PLAT_FS_DIR;
        rc = copy_tree(work_root, new_root, linked ? save_root : NULL, 1, known_same, count);
        commit_snapshot_ns = plat_unix_time_ns();
    }
    plat_mutex_unlock(&change_lock);
    return rc;
}

// The steps of a commit, with tx_lock held. A crash injected by the probe stops it where it
// is, leaving every folder as a crash would.
static uint32_t commit_locked(int only_unchanged)
{
    uint64_t start = plat_now_ns();
    tx_dead = false;
    tx_step = 0;
    commit_why = NULL;
    commit_skipped = 0;
    rotate_backup();
    TreeCount count = {};
    if (commit_copy(only_unchanged, &count)) {
        if (tx_dead)
            return FS_BAD_ARGUMENT;
        if (only_unchanged && commit_seq != failed_seq) {
            rt_log("fs: save commit: the failed commit is not tried again: the save changed "
                   "since without a Commit");
            commit_skipped = 1;
            return FS_BAD_ARGUMENT;
        }
        remove_tree(new_root);
        return commit_fail("copying the working copy failed; committed save unchanged");
    }
    if (save_crash_point())
        return FS_BAD_ARGUMENT;
    // Both renames change the same two folders, which the second one flushes: the first is made
    // durable with it. Every state between them is one that recovery finishes or rolls back.
    int had_save = plat_fs_kind(save_root) != PLAT_FS_MISSING;
    if (had_save && move_dir(save_root, old_root, 0)) {
        remove_tree(new_root);
        return commit_fail("cannot move the committed save; committed save unchanged");
    }
    if (save_crash_point())
        return FS_BAD_ARGUMENT;
    if (move_dir(new_root, save_root, 1)) {
        if (had_save && move_dir(old_root, save_root, 1))
            rt_fatal("fs: save commit: cannot swap in the new save; the next start completes it");
        remove_tree(new_root);
        return commit_fail("cannot swap in the new save; committed save unchanged");
    }
    if (save_crash_point())
        return FS_BAD_ARGUMENT;
    rotate_backup();
    rt_log("fs commit save: %d files, %d changed (%.1f MiB written), %d unchanged linked, in "
           "%.0f ms",
           count.files, count.files - count.linked, (double)count.bytes / (1 << 20), count.linked,
           (double)(plat_now_ns() - start) / 1e6);
    return FS_OK;
}

// Under pend_lock: marks a commit pending.
static void commit_begin_locked(void)
{
    commit_pending = 1;
    save_writers.fetch_add(1);
}

// After a commit: records how it ended and wakes those who wait for it.
static void commit_end(uint32_t result)
{
    save_writers.fetch_sub(1);
    plat_mutex_lock(&pend_lock);
    if (result == FS_OK) {
        commit_failed = 0;
    } else if (!tx_dead && !commit_skipped) {
        commit_failed = 1;
        failed_seq = commit_seq;
        failed_why = commit_why;
    }
    commit_pending = 0;
    plat_cond_broadcast(&pend_cv);
    plat_mutex_unlock(&pend_lock);
}

static const char *failure_why(void)
{
    plat_mutex_lock(&pend_lock);
    const char *why = failed_why;
    plat_mutex_unlock(&pend_lock);
    return why;
}

// A commit with tx_lock held, and what it leaves of the change marks.
static uint32_t commit_settled_locked(int only_unchanged)
{
    uint32_t result = commit_locked(only_unchanged);
    touched_settle(result == FS_OK);
    return result;
}

static uint32_t commit_run(int only_unchanged)
{
    plat_mutex_lock(&tx_lock);
    uint32_t result = commit_settled_locked(only_unchanged);
    plat_mutex_unlock(&tx_lock);
    commit_end(result);
    return result;
}

static void commit_thread(void *)
{
    commit_run(0);
}

static void pending_wait_locked(void)
{
    while (commit_pending)
        plat_cond_wait(&pend_cv, &pend_lock);
}

void save_commit_wait(void)
{
    plat_mutex_lock(&pend_lock);
    pending_wait_locked();
    plat_mutex_unlock(&pend_lock);
}

uint32_t save_commit(void)
{
    plat_mutex_lock(&pend_lock);
    pending_wait_locked();
    if (!save_dirty.load()) {
        plat_mutex_unlock(&pend_lock);
        if (quiet_commits.fetch_add(1) == 0)
            rt_log("fs commit save: nothing changed (logged once)");
        return FS_OK;
    }
    commit_begin_locked();
    plat_mutex_unlock(&pend_lock);
    if (plat_thread_spawn(commit_thread, NULL, "save commit", 0))
        return FS_OK;
    rt_log("fs: cannot start the save commit thread; committing on the game thread");
    return commit_run(0);
}

// Under pend_lock with no commit pending: 1 when a failed commit is to be tried again, and then
// marks it pending.
static int retry_begin_locked(void)
{
    if (!commit_failed)
        return 0;
    commit_begin_locked();
    return 1;
}

int fs_save_flush(void)
{
    plat_mutex_lock(&pend_lock);
    pending_wait_locked();
    int retry = retry_begin_locked();
    const char *why = failed_why;
    plat_mutex_unlock(&pend_lock);
    if (!retry)
        return 1;
    rt_log("fs: trying the failed save commit again (%s)", why);
    if (commit_run(1) == FS_OK)
        return 1;
    rt_log("fs: the save data the game committed last is not on disk (%s); the committed save is "
           "the one before",
           failure_why());
    return 0;
}

int fs_save_busy(void)
{
    if (save_writers.load() > 0)
        return 1;
    return save_dirty.load() &&
           (uint64_t)(plat_now_ns() - (uint64_t)save_changed_ns.load()) < BUSY_AFTER_CHANGE_NS;
}

// --- changes -------------------------------------------------------------------------------------

void save_touched(void)
{
    save_commit_wait();
    plat_mutex_lock_shared(&change_lock);
    save_changed_ns.store((int64_t)plat_now_ns());
    save_dirty.store(1);
    change_seq.fetch_add(1);
}

void save_change_end(void)
{
    plat_mutex_unlock_shared(&change_lock);
}

void save_writer_opened(void)
{
    save_writers.fetch_add(1);
}

void save_writer_closed(void)
{
    save_writers.fetch_sub(1);
}

// --- the working copy ----------------------------------------------------------------------------

void save_tx_lock(void)
{
    plat_mutex_lock(&tx_lock);
}

void save_tx_unlock(void)
{
    plat_mutex_unlock(&tx_lock);
}

static void work_make(void)
{
    remove_tree(work_root);
    TreeCount count;
    if (copy_tree(save_root, work_root, NULL, 0, NULL, &count))
        rt_fatal("fs: cannot make the save working copy");
    touched_reset(plat_unix_time_ns());
    rt_log("host save working copy: %d files, %.1f MiB", count.files,
           (double)count.bytes / (1 << 20));
}

static void work_discard(void)
{
    if (save_dirty.exchange(0))
        rt_log("fs: save unmounted without Commit; changes discarded");
    if (remove_tree(work_root))
        rt_log("fs: save working copy not fully deleted (a file still open?)");
    touched_reset(0);
}

void save_mount_begin_locked(void)
{
    if (save_mounts == 0)
        work_make();
}

void save_mount_end_locked(int added)
{
    if (added) {
        save_mounts++;
    } else if (save_mounts == 0) {
        remove_tree(work_root);
        touched_reset(0);
    }
}

// A failed commit of what the working copy still holds is tried once more before the copy
// goes; if it fails again, what the game committed is lost, and that is said.
static void unmount_retry_locked(void)
{
    plat_mutex_lock(&pend_lock);
    int retry = !commit_pending && retry_begin_locked();
    plat_mutex_unlock(&pend_lock);
    if (!retry)
        return;
    uint32_t result = commit_settled_locked(1);
    commit_end(result);
    if (result != FS_OK) {
        rt_log("fs: the save data the game committed last is not on disk (%s); it is dropped "
               "with the working copy, and the committed save is the one before",
               failure_why());
        plat_mutex_lock(&pend_lock);
        commit_failed = 0;
        plat_mutex_unlock(&pend_lock);
    }
}

void save_unmount_locked(void)
{
    if (save_mounts == 0 || --save_mounts)
        return;
    unmount_retry_locked();
    work_discard();
}

// --- recovery ------------------------------------------------------------------------------------

void save_recover(void)
{
    const char *what = "nothing to recover";
    int have_save = plat_fs_kind(save_root) != PLAT_FS_MISSING;
    int have_new = plat_fs_kind(new_root) != PLAT_FS_MISSING;
    int have_old = plat_fs_kind(old_root) != PLAT_FS_MISSING;
    if (!have_save && have_new) {
        if (move_dir(new_root, save_root, 1))
            rt_fatal("fs: cannot complete an interrupted save commit");
        what = "completed an interrupted commit";
    } else if (!have_save && have_old) {
        if (move_dir(old_root, save_root, 1))
            rt_fatal("fs: cannot roll back an interrupted save commit");
        what = "rolled back an interrupted commit";
    } else if (have_new) {
        if (remove_tree(new_root))
            rt_fatal("fs: cannot delete an unfinished save commit");
        what = "rolled back an unfinished commit";
    } else if (have_old) {
        what = "moved the save an interrupted commit replaced to save-backup";
    }
    rotate_backup();
    backups_finish_deletions();
    if (plat_fs_kind(work_root) != PLAT_FS_MISSING) {
        if (remove_tree(work_root))
            rt_fatal("fs: cannot delete the old save working copy");
        if (!strcmp(what, "nothing to recover"))
            what = "deleted the last run's working copy (changes after its last Commit)";
    }
    rt_log("host save recovery: %s", what);
}

void save_restart_state(void)
{
    touched_reset(0);
    tx_dead = false;
    tx_crash_at = 0;
    save_dirty.store(0);
    plat_mutex_lock(&tx_lock);
    save_mounts = 0;
    plat_mutex_unlock(&tx_lock);
    plat_mutex_lock(&pend_lock);
    commit_failed = 0;
    plat_mutex_unlock(&pend_lock);
}
