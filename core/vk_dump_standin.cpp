// A stand-in for the frame dumps (runtime/vk_dump), which are not built yet: no dump is ever
// configured, so none is armed and neither a pass end nor a frame end has anything to note. The
// configured, so none is armed and neither a pass end nor a note has anything to write. The
// frame-dump unit replaces this file.
#include "runtime/vk_dump.h"

int vk_dump_armed;

void vk_dump_pass_end(VkExec *) {}

void vk_dump_present(uint64_t) {}
void vk_dump_note(const char *, ...) {}
