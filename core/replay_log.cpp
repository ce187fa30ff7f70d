#include "core/replay_log.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

__attribute__((format(printf, 3, 4))) static int refuse(char *err, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (cap)
        vsnprintf(err, cap, fmt, ap);
    va_end(ap);
    return 0;
}

static int sizes_match(const RecHeader *h)
{
    return h->sz_pool == sizeof(pool_t) && h->sz_tex == sizeof(tex_t) &&
           h->sz_view == sizeof(view_t) && h->sz_samp == sizeof(samp_par) &&
           h->sz_prog == sizeof(prog_t) && h->sz_copy == sizeof(NVNcopyRegion);
}

int replay_log_open(ReplayLog *log, const char *path, char *err, size_t cap)
{
    memset(log, 0, sizeof *log);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        snprintf(log->path, sizeof log->path, "%s/log.bin", path);
    else
        snprintf(log->path, sizeof log->path, "%s", path);
    int fd = open(log->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return refuse(err, cap, "replay: cannot read %s", log->path);
    }
    log->size = (size_t)st.st_size;
    if (log->size < sizeof(RecHeader)) {
        close(fd);
        return refuse(err, cap, "replay: %s is not a replay capture (shorter than its header)",
                      log->path);
    }
    void *m = mmap(NULL, log->size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
        return refuse(err, cap, "replay: cannot read %s", log->path);
    log->data = (const uint8_t *)m;
    memcpy(&log->header, log->data, sizeof log->header);
    log->pos = sizeof(RecHeader);
    const RecHeader *h = &log->header;
    int ok = 1;
    if (memcmp(h->magic, REC_MAGIC, 8) != 0)
        ok = refuse(err, cap, "replay: %s is not a replay capture (no " REC_MAGIC " header)",
                    log->path);
    else if (h->version != REC_VERSION)
        ok = refuse(err, cap, "replay: %s holds records of version %u; this build reads version %u",
                    log->path, h->version, REC_VERSION);
    else if (!sizes_match(h))
        ok = refuse(err, cap, "replay: %s was written with other record sizes than this build's",
                    log->path);
    if (!ok)
        replay_log_close(log);
    return ok;
}

int replay_log_next(ReplayLog *log, RecRecord *rec, const uint8_t **payload)
{
    if (!log->data || log->pos == log->size)
        return 0;
    if (log->size - log->pos < sizeof *rec) {
        log->truncated = 1;
        return 0;
    }
    memcpy(rec, log->data + log->pos, sizeof *rec);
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
    if (log->data)
        munmap((void *)log->data, log->size);
    log->data = NULL;
    log->size = log->pos = 0;
}
