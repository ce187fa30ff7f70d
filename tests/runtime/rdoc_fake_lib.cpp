// A stand-in for RenderDoc's in-application library, which Debian does not ship for this
// machine: it hands out a table of RenderDoc's 1.4.1 layout whose entries tell each call on
// standard error ("fake rdoc: ...") and name a capture file after the path template for every
// capture that ends. With FAKE_RDOC_FAIL set, captures end without a file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*AnyFn)(void);

namespace
{

char path_template[1024];
uint32_t captures;

int set_option(int option, uint32_t value)
{
    fprintf(stderr, "fake rdoc: option %d = %u\n", option, value);
    return option == 12 ? 1 : 0;
}

void set_template(const char *text)
{
    snprintf(path_template, sizeof path_template, "%s", text);
    fprintf(stderr, "fake rdoc: template %s\n", text);
}

uint32_t num_captures(void)
{
    return captures;
}

uint32_t get_capture(uint32_t index, char *path, uint32_t *length, uint64_t *)
{
    if (index >= captures)
        return 0;
    snprintf(path, *length, "%s_capture%u.rdc", path_template, index);
    return 1;
}

void start_capture(void *device, void *window)
{
    fprintf(stderr, "fake rdoc: start %p %p\n", device, window);
}

uint32_t end_capture(void *device, void *window)
{
    fprintf(stderr, "fake rdoc: end %p %p\n", device, window);
    if (getenv("FAKE_RDOC_FAIL"))
        return 0;
    captures++;
    return 1;
}

void unused(void)
{
    fprintf(stderr, "fake rdoc: an entry the runtime does not call was called\n");
    abort();
}

// The 1.4.1 table: 25 entries, of which the runtime calls six.
AnyFn table[25];

} // namespace

extern "C" __attribute__((visibility("default"))) int RENDERDOC_GetAPI(int version, void **out)
{
    fprintf(stderr, "fake rdoc: GetAPI %d\n", version);
    if (version != 10401)
        return 0;
    for (AnyFn &f : table)
        f = unused;
    table[1] = (AnyFn)set_option;
    table[11] = (AnyFn)set_template;
    table[13] = (AnyFn)num_captures;
    table[14] = (AnyFn)get_capture;
    table[19] = (AnyFn)start_capture;
    table[21] = (AnyFn)end_capture;
    *out = table;
    return 1;
}
