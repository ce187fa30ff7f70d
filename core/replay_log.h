// Reading a capture's "log.bin" for the replay player: the header checked, then the records one
// by one up to the end of the file or the first record that does not fit in it.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/replay.h"

typedef struct ReplayLog {
    const uint8_t *data; // the whole file, mapped for the life of the process
    size_t size;
    size_t pos; // the next record
    RecHeader header;
    int truncated; // 1 once a record was found cut off by the end of the file
    char path[PATH_MAX];
} ReplayLog;

// Opens path, a capture folder or its "log.bin": 1, or 0 with a message naming the file in err
// (a missing or unreadable file, anything but a regular file, a path longer than the system
// takes, a file of another kind, another record version or other record sizes).
int replay_log_open(ReplayLog *log, const char *path, char *err, size_t cap);
// The next whole record: 1 with its header and payload, 0 at the end of the file or at a record
// that does not fit in it (truncated set).
int replay_log_next(ReplayLog *log, RecRecord *rec, const uint8_t **payload);
void replay_log_close(ReplayLog *log);
