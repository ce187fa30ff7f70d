// Small helpers for what the tests read from logs and outputs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

// How often what stands in text, overlapping matches included.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Whether what stands in text.
inline bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// The value as printf's "%#llx" writes it, as the runtime's log lines do.
inline std::string hex(uint64_t v)
{
    char text[32];
    snprintf(text, sizeof text, "%#llx", (unsigned long long)v);
    return text;
}
