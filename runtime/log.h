// The log sink of the runtime program (runtime/main/log.cpp). Any thread may log at any time;
// every line reaches standard error at once, and the log file once main has opened it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// One line with the prefix "[host] " and a newline; cut to 2047 bytes in all.
void rt_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The formatted text as it is, at most 2047 bytes.
void rt_logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rt_vlogf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Bytes as they are: standard error, and the log file or the early buffer.
void rt_log_raw(const char *data, size_t n);
// The log file's path while it is open, else NULL.
const char *rt_log_path(void);
// Opens and rotates "logs/zyq.log" beside the executable; called once by main, early, when no
// mode runs.
void log_open(void);

// Marks *told (a zero-initialised byte of the caller's) and answers 1 for the first caller only,
// whatever the thread: for notes that are logged once per process.
int rt_first_time(uint8_t *told);
// Logs the line like rt_log the first time this statement runs, on any thread.
#define RT_LOG_ONCE(...)                                                                           \
    do {                                                                                           \
        static uint8_t told_;                                                                      \
        if (rt_first_time(&told_))                                                                 \
            rt_log(__VA_ARGS__);                                                                   \
    } while (0)
