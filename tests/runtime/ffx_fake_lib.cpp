// A stand-in for AMD's FidelityFX API library, which is not on our machines: it exports the five
// entry points and writes down what it is handed, one line per call, which fake_ffx_record
// returns. Its answers come from the environment:
//   FAKE_FFX_VERSIONS  the upscaler versions offered, "3.1.4,4.0.1" (ids 0x100 on), or "#N" for
//                      a count of N without names; unset: none
//   FAKE_FFX_PROVIDER  the provider version of a context; unset: the query fails
//   FAKE_FFX_FAILS     how many context creations fail first (with code 7)
//   FAKE_FFX_MESSAGE   length of an error message sent through the callback at each creation
//   FAKE_FFX_LOOKUP    device functions looked up through the back end's lookup at each creation
// Built without ffxDispatch (FAKE_FFX_NO_DISPATCH) it stands for a broken library.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/vk_fsr3_amd.h"

namespace
{

std::string record;
std::vector<std::string> version_names;
int context_tag;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    record += line;
    // Standard error gets whole lines in one write each, so that a line of the runtime's never
    // splits one (fprintf on the unbuffered stream may write a line in pieces).
    static std::string pending = "fake ffx: ";
    pending += line;
    if (pending.back() == '\n') {
        for (size_t at = 0; at < pending.size();) {
            ssize_t n = write(STDERR_FILENO, pending.data() + at, pending.size() - at);
            if (n <= 0)
                break;
            at += (size_t)n;
        }
        pending = "fake ffx: ";
    }
}

int env_int(const char *name)
{
    const char *v = getenv(name);
    return v ? atoi(v) : 0;
}

void look_up(const FfxBackendVk *b)
{
    const char *list = getenv("FAKE_FFX_LOOKUP");
    if (!list)
        return;
    std::string names = list;
    size_t at = 0;
    while (at <= names.size()) {
        size_t end = names.find(',', at);
        if (end == std::string::npos)
            end = names.size();
        std::string name = names.substr(at, end - at);
        note("lookup %s %s\n", name.c_str(), b->lookup(b->device, name.c_str()) ? "found" : "null");
        at = end + 1;
    }
}

void send_message(FfxMessageFn message)
{
    int n = env_int("FAKE_FFX_MESSAGE");
    if (n <= 0 || !message)
        return;
    std::wstring text(n, L'x');
    text[0] = L'\u00e9'; // not ASCII
    text[n - 1] = L'!';
    message(FFX_MESSAGE_ERROR, text.c_str());
}

// One descriptor of a creation chain.
void note_descriptor(const FfxHeader *h, FfxMessageFn *message, const FfxBackendVk **backend)
{
    switch (h->type) {
    case FFX_DESC_UPSCALE_CREATE: {
        const FfxUpscaleCreate *d = (const FfxUpscaleCreate *)h;
        note(" upscale(flags %#x render %ux%u upscale %ux%u%s)", d->flags, d->max_render.w,
             d->max_render.h, d->max_upscale.w, d->max_upscale.h, d->message ? " message" : "");
        *message = d->message;
        break;
    }
    case FFX_DESC_UPSCALE_VERSION:
        note(" version(%#x)", ((const FfxApiVersion *)h)->version);
        break;
    case FFX_DESC_FG_VERSION:
        note(" fg-version(%#x)", ((const FfxApiVersion *)h)->version);
        break;
    case FFX_DESC_VERSION_OVERRIDE:
        note(" override(%#llx)", (unsigned long long)((const FfxVersionOverride *)h)->id);
        break;
    case FFX_DESC_BACKEND_LOADER:
    case FFX_DESC_BACKEND_LEGACY: {
        const FfxBackendVk *d = (const FfxBackendVk *)h;
        note(" %s(device %p physical %p%s)",
             h->type == FFX_DESC_BACKEND_LOADER ? "loader" : "legacy", (void *)d->device,
             (void *)d->physical, d->lookup ? " lookup" : "");
        *backend = d;
        break;
    }
    case FFX_DESC_FG_CREATE: {
        const FfxFgCreate *d = (const FfxFgCreate *)h;
        note(" fg(flags %#x display %ux%u render %ux%u format %u)", d->flags, d->display.w,
             d->display.h, d->max_render.w, d->max_render.h, d->back_buffer_format);
        break;
    }
    default:
        note(" unknown(%#x)", h->type);
    }
}

// The names of FAKE_FFX_VERSIONS, read at the first query.
void read_version_names(void)
{
    const char *list = getenv("FAKE_FFX_VERSIONS");
    if (!version_names.empty() || !list || list[0] == '#')
        return;
    std::string names = list;
    for (size_t at = 0; at <= names.size();) {
        size_t end = names.find(',', at);
        if (end == std::string::npos)
            end = names.size();
        version_names.push_back(names.substr(at, end - at));
        at = end + 1;
    }
}

uint32_t query_versions(FfxQueryVersions *q)
{
    read_version_names();
    note("query versions of %#llx for %p%s\n", (unsigned long long)q->create_type,
         (void *)q->device, q->ids ? " with arrays" : "");
    const char *list = getenv("FAKE_FFX_VERSIONS");
    if (list && list[0] == '#') {
        *q->count = strtoull(list + 1, NULL, 10);
        return 0;
    }
    if (q->ids)
        for (size_t i = 0; i < version_names.size() && i < *q->count; i++) {
            q->ids[i] = 0x100 + i;
            q->names[i] = version_names[i].c_str();
        }
    *q->count = version_names.size();
    return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) const char *fake_ffx_record(void)
{
    return record.c_str();
}

__attribute__((visibility("default"))) uint32_t ffxCreateContext(void **context, FfxHeader *desc,
                                                                 const void *)
{
    note("create");
    FfxMessageFn message = NULL;
    const FfxBackendVk *backend = NULL;
    for (const FfxHeader *h = desc; h; h = h->next)
        note_descriptor(h, &message, &backend);
    note("\n");
    send_message(message);
    if (backend)
        look_up(backend);
    static int failed;
    if (failed < env_int("FAKE_FFX_FAILS")) {
        failed++;
        return 7;
    }
    *context = &context_tag;
    return 0;
}

__attribute__((visibility("default"))) uint32_t ffxDestroyContext(void **context, const void *)
{
    note("destroy %s\n", *context == &context_tag ? "context" : "unknown");
    *context = NULL;
    return 0;
}

#ifndef FAKE_FFX_NO_DISPATCH
__attribute__((visibility("default"))) uint32_t ffxDispatch(void **, const FfxHeader *desc)
{
    note("dispatch %#x\n", desc->type);
    return 0;
}
#endif

__attribute__((visibility("default"))) uint32_t ffxQuery(void **context, FfxHeader *desc)
{
    switch (desc->type) {
    case FFX_DESC_QUERY_VERSIONS:
        return query_versions((FfxQueryVersions *)desc);
    case FFX_DESC_QUERY_PROVIDER: {
        note("query provider of %s\n", context && *context == &context_tag ? "context" : "unknown");
        const char *name = getenv("FAKE_FFX_PROVIDER");
        if (!name)
            return 1;
        ((FfxQueryProvider *)desc)->name = name;
        return 0;
    }
    case FFX_DESC_UPSCALE_MEMORY:
        note("query memory\n");
        ((FfxQueryMemory *)desc)->usage->total = 3670016; // 3.5 MiB
        return 0;
    }
    note("query %#x\n", desc->type);
    return 1;
}

__attribute__((visibility("default"))) uint32_t ffxConfigure(void **, const FfxHeader *desc)
{
    note("configure %#x\n", desc->type);
    return 0;
}
}
