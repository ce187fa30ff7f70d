// The button-prompts module as the file-system overrides use it: the files it serves for the
// port's add-on content pack.
#pragma once

#include <stddef.h>

// Nonzero when a port's pack can exist: the module has prompt files to serve.
int prompts_possible(void);
// The host file the module serves for a relative path of the port's pack, written to out (cap
// bytes); 0 when it serves none.
int prompts_file(const char *relative, char *out, size_t cap);

// Test switch: the folder the prompt files are served from (NULL for the one beside the
// executable).
void prompts_test_dir(const char *dir);
