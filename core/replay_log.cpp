/*
 * Reads a replay capture: maps the whole file, checks its header against this build, then hands
 * out its records in file order. replay_log_open must succeed first; each replay_log_next then
 * moves pos past one record and returns a payload pointer into the mapping, not a copy. A next
 * that returns 0 means the end, and the truncated flag tells a cut file from a complete one.
 * replay_log_close, also used when the header is refused, makes later reads return 0.
 */
#include "core/replay_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "runtime/platform/platform.h"

// Formats the reason into err and returns 0, so a caller can refuse and fail in one expression.
// With cap 0 nothing is written and err may be NULL.
__attribute__((format(printf, 3, 4))) static int refuse(char *err, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (cap)
        vsnprintf(err, cap, fmt, ap);
    va_end(ap);
    return 0;
}

// The version alone does not show that the structs have the same size in this build, so each one
// is compared too.
static int sizes_match(const RecHeader *h)
{
    return h->sz_pool == sizeof(pool_t) && h->sz_tex == sizeof(tex_t) &&
           h->sz_view == sizeof(view_t) && h->sz_samp == sizeof(samp_par) &&
           h->sz_prog == sizeof(prog_t) && h->sz_copy == sizeof(NVNcopyRegion);
}

// Names longer than the system takes are refused by their start and length: the log cuts lines
// far shorter than such a name.
static int too_long(char *err, size_t cap, const char *path, size_t n)
{
    return refuse(err, cap,
                  "replay: cannot read %.300s...: the path is %zu bytes long, more than "
                  "the system takes (%d)",
                  path, n, PATH_MAX - 1);
}

int replay_log_open(ReplayLog *log, const char *path, char *err, size_t cap)
{
    // Clears data and truncated before anything can fail, so replay_log_next on a log that did not
    // open returns 0.
    memset(log, 0, sizeof *log);
    int n = plat_dir_exists(path) ? snprintf(log->path, sizeof log->path, "%s/log.bin", path)
                                  : snprintf(log->path, sizeof log->path, "%s", path);
    // The 8 is the length of "/log.bin": a folder path of 5000 characters is reported as 5008.
    if (n < 0 || (size_t)n >= sizeof log->path)
        return too_long(err, cap, path, strlen(path) + (plat_dir_exists(path) ? 8 : 0));
    // Only a regular file opens, and at once: a FIFO in its place would wait for a writer.
    PlatFile f = plat_file_open(log->path);
    PlatFileId id;
    if (!f || !plat_file_id(f, &id)) {
        plat_file_close(f);
        return refuse(err, cap, "replay: cannot read %s", log->path);
    }
    log->size = (size_t)id.size;
    // Must come before the header is copied, or the memcpy would read past the end of a short
    // file.
    if (log->size < sizeof(RecHeader)) {
        plat_file_close(f);
        return refuse(err, cap, "replay: %s is not a replay capture (shorter than its header)",
                      log->path);
    }
    log->data = (const uint8_t *)plat_file_map(f);
    plat_file_close(f);
    if (!log->data)
        return refuse(err, cap, "replay: cannot read %s", log->path);
    memcpy(&log->header, log->data, sizeof log->header);
    log->pos = sizeof(RecHeader);
    const RecHeader *h = &log->header;
    int ok = 1;
    // The tests stop at the first mismatch, and magic and version come first because the other
    // fields mean something only once those agree.
    if (memcmp(h->magic, REC_MAGIC, 8) != 0)
        ok = refuse(err, cap, "replay: %s is not a replay capture (no " REC_MAGIC " header)",
                    log->path);
    else if (h->version != REC_VERSION)
        ok = refuse(err, cap, "replay: %s holds records of version %u; this build reads version %u",
                    log->path, h->version, REC_VERSION);
    else if (!sizes_match(h))
        ok = refuse(err, cap, "replay: %s was written with other record sizes than this build's",
                    log->path);
    else if (h->pad)
        ok = refuse(err, cap, "replay: %s is damaged: its header's padding is %#x, not 0",
                    log->path, h->pad);
    if (!ok)
        replay_log_close(log);
    return ok;
}

int replay_log_next(ReplayLog *log, RecRecord *rec, const uint8_t **payload)
{
    // Ending exactly on a record boundary is the normal end and leaves truncated at 0.
    if (!log->data || log->pos == log->size)
        return 0;
    if (log->size - log->pos < sizeof *rec) {
        log->truncated = 1;
        return 0;
    }
    // Copied rather than read in place, since payload sizes are not rounded here and a record may
    // start at an unaligned offset.
    memcpy(rec, log->data + log->pos, sizeof *rec);
    // Compares with the bytes left after the record header instead of adding to pos, so a huge
    // size in a damaged file cannot overflow the test. On failure pos stays put, and a repeated
    // call gives the same answer.
    if (rec->size > log->size - log->pos - sizeof *rec) {
        log->truncated = 1;
        return 0;
    }
    *payload = log->data + log->pos + sizeof *rec;
    log->pos += sizeof *rec + rec->size;
    return 1;
}

void replay_log_close(ReplayLog *log)
{
    // Payload pointers handed out earlier therefore stay valid after the close.
    log->data = NULL; // the mapping stays to the end of the process
    log->size = log->pos = 0;
}
