// The reserved module window of guest memory: the lifted modules' guest addresses lie in it.
// Plain macros, so that lifted code in assembly places its functions with them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds lay the guest regions out in the low 2 GiB, below AddressSanitizer's shadow
// memory; the module window follows the alias region there too.
#define MEM_MODULE_BASE 0x58000000
#define MEM_MODULE_SIZE 0x10000000
#else
#define MEM_MODULE_BASE 0x1400000000
#define MEM_MODULE_SIZE 0x400000000
#endif
