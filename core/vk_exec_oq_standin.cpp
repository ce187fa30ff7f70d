// A stand-in for the occlusion queries of the replay (runtime/vk_exec_oq), which are not built
// yet: no samples-passed counter is ever counted, so a pass has no query to close and no report
// to write after it. The occlusion-query unit replaces this file.
#include "runtime/vk_exec_rt.h"

void vk_exec_oq_pass_end(VkExec *) {}

void vk_exec_oq_after_pass(VkExec *) {}
