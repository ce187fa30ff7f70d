// The shader manager's disk cache entries as tests damage them in place: the module lies at its
// magic number, and the entry's stage is the fourth word before it (stage, module and report
// sizes, and a zero word follow it).
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

inline size_t cache_entry_module(const std::string &entry)
{
    static const char Magic[4] = {0x03, 0x02, 0x23, 0x07};
    size_t at = entry.find(std::string(Magic, 4));
    EXPECT_TRUE(at != std::string::npos && at >= 16) << "no module in the entry";
    return at == std::string::npos || at < 16 ? 16 : at;
}

inline uint32_t cache_entry_stage(const std::string &entry)
{
    uint32_t stage;
    memcpy(&stage, entry.data() + cache_entry_module(entry) - 16, 4);
    return stage;
}

inline void cache_entry_set_stage(std::string &entry, uint32_t stage)
{
    memcpy(&entry[cache_entry_module(entry) - 16], &stage, 4);
}
