// Readings of processor, GPU and memory load from /proc and /sys. A source that cannot be read
// answers -1 (or 0 for the byte counts); nothing here logs.
#include "runtime/platform/platform.h"

#include <dirent.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum : size_t { PATH_CAP = 512, SENSOR_NAME_CAP = 64, STAT_COUNTERS = 10 };

static const char HWMON_DIR[] = "/sys/class/hwmon";
static const char DRM_DIR[] = "/sys/class/drm";

// Processor sensors that are taken over any sensor found before them.
static const char *const CPU_SENSORS[] = {"k10temp", "coretemp", "zenpower"};

static bool read_line(const char *path, char *out, size_t cap)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    bool ok = fgets(out, (int)cap, f) != NULL;
    fclose(f);
    if (ok)
        out[strcspn(out, "\n")] = 0;
    return ok;
}

static bool read_u64(const char *path, uint64_t *v)
{
    char line[64];
    if (!read_line(path, line, sizeof line))
        return false;
    char *end;
    *v = strtoull(line, &end, 10);
    return end != line;
}

// Joins folder and file into out; false when it does not fit.
static bool join_path(char *out, size_t cap, const char *dir, const char *file)
{
    int n = snprintf(out, cap, "%s/%s", dir, file);
    return n > 0 && (size_t)n < cap;
}

static bool is_cpu_sensor(const char *name)
{
    for (const char *s : CPU_SENSORS)
        if (!strcmp(name, s))
            return true;
    return false;
}

// A processor sensor ends the search once a sensor is known; any other sensor is taken only
// while none is known.
static void choose_sensor(PlatLoad *l)
{
    DIR *d = opendir(HWMON_DIR);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        char dir[PATH_CAP], path[PATH_CAP], name[SENSOR_NAME_CAP];
        if (e->d_name[0] == '.' || !join_path(dir, sizeof dir, HWMON_DIR, e->d_name) ||
            !join_path(path, sizeof path, dir, "name") || !read_line(path, name, sizeof name))
            continue;
        bool cpu = is_cpu_sensor(name);
        bool have = join_path(path, sizeof l->temp, dir, "temp1_input") && plat_file_exists(path);
        if (have && (cpu || !l->temp[0]))
            strcpy(l->temp, path);
        if (cpu && l->temp[0])
            break;
    }
    closedir(d);
}

// Among the cards (not their connectors) that report how busy they are, the one with the most
// video memory in use; the first one on a tie.
static void choose_gpu(PlatLoad *l)
{
    DIR *d = opendir(DRM_DIR);
    if (!d)
        return;
    uint64_t best = 0;
    while (struct dirent *e = readdir(d)) {
        char card[PATH_CAP], dev[PATH_CAP], path[PATH_CAP];
        uint64_t busy, vram = 0;
        if (strncmp(e->d_name, "card", 4) != 0 || strchr(e->d_name, '-') ||
            !join_path(card, sizeof card, DRM_DIR, e->d_name) ||
            !join_path(dev, sizeof l->gpu, card, "device") ||
            !join_path(path, sizeof path, dev, "gpu_busy_percent") || !read_u64(path, &busy))
            continue;
        if (join_path(path, sizeof path, dev, "mem_info_vram_used"))
            read_u64(path, &vram);
        if (!l->gpu[0] || vram > best) {
            strcpy(l->gpu, dev);
            best = vram;
        }
    }
    closedir(d);
}

PlatLoad *plat_load_open(uint64_t)
{
    PlatLoad *l = (PlatLoad *)calloc(1, sizeof *l);
    if (!l)
        return NULL;
    choose_sensor(l);
    choose_gpu(l);
    return l;
}

void plat_load_close(PlatLoad *l)
{
    free(l);
}

// The counters of the first line of "/proc/stat"; how many were read.
static int read_cpu_ticks(uint64_t *v)
{
    FILE *f = fopen("/proc/stat", "re");
    if (!f)
        return 0;
    char line[512];
    bool ok = fgets(line, sizeof line, f) != NULL;
    fclose(f);
    if (!ok || strncmp(line, "cpu ", 4) != 0)
        return 0;
    int n = 0;
    char *p = line + 4;
    while (n < (int)STAT_COUNTERS) {
        char *end;
        v[n] = strtoull(p, &end, 10);
        if (end == p)
            break;
        p = end;
        n++;
    }
    return n;
}

void plat_cpu_load(PlatLoad *l, double *total_pct, double *proc_pct, double *temp_c)
{
    *total_pct = *proc_pct = *temp_c = -1;
    if (!l)
        return;
    uint64_t v[STAT_COUNTERS];
    if (read_cpu_ticks(v) >= 8) {
        uint64_t total = 0;
        for (int i = 0; i < 8; i++)
            total += v[i];
        uint64_t busy = total - v[3] - v[4];
        uint64_t proc_ns = plat_process_cpu_ns();
        long hz = sysconf(_SC_CLK_TCK);
        if (l->total && total > l->total && hz > 0) {
            double ticks = (double)(total - l->total);
            *total_pct = ((double)busy - (double)l->busy) * 100 / ticks;
            *proc_pct = ((double)proc_ns - (double)l->proc_ns) * 100 / (ticks * 1e9 / (double)hz);
        }
        l->total = total;
        l->busy = busy;
        l->proc_ns = proc_ns;
    }
    uint64_t milli;
    if (l->temp[0] && read_u64(l->temp, &milli))
        *temp_c = (double)milli / 1000;
}

void plat_gpu_load(PlatLoad *l, double *load_pct, double *vram_used_mb)
{
    *load_pct = *vram_used_mb = -1;
    if (!l || !l->gpu[0])
        return;
    char path[PATH_CAP];
    uint64_t v;
    if (join_path(path, sizeof path, l->gpu, "gpu_busy_percent") && read_u64(path, &v))
        *load_pct = (double)v;
    if (join_path(path, sizeof path, l->gpu, "mem_info_vram_used") && read_u64(path, &v))
        *vram_used_mb = (double)(v >> 20);
}

// The value in kB of one "Key:" line of a /proc status file; false when it has none.
static bool proc_kb(const char *path, const char *key, uint64_t *kb)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    char line[256];
    size_t n = strlen(key);
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found =
            !strncmp(line, key, n) && line[n] == ':' && sscanf(line + n + 1, "%" SCNu64, kb) == 1;
    fclose(f);
    return found;
}

void plat_mem_info(double *used_mb, double *total_mb, double *proc_mb)
{
    *used_mb = *total_mb = *proc_mb = -1;
    uint64_t total, avail;
    if (proc_kb("/proc/meminfo", "MemTotal", &total)) {
        *total_mb = (double)(total / 1024);
        if (proc_kb("/proc/meminfo", "MemAvailable", &avail) && avail <= total)
            *used_mb = (double)((total - avail) / 1024);
    }
    FILE *f = fopen("/proc/self/statm", "re");
    if (!f)
        return;
    uint64_t size, resident;
    long page = sysconf(_SC_PAGESIZE);
    if (fscanf(f, "%" SCNu64 " %" SCNu64, &size, &resident) == 2 && page > 0)
        *proc_mb = (double)((resident * (uint64_t)page) >> 20);
    fclose(f);
}

void plat_process_memory(uint64_t *resident, uint64_t *private_bytes)
{
    uint64_t kb;
    *resident = proc_kb("/proc/self/status", "VmRSS", &kb) ? kb * 1024 : 0;
    *private_bytes = proc_kb("/proc/self/status", "RssAnon", &kb) ? kb * 1024 : 0;
}
