#include "tests/support/romfs_image.h"

#include <gtest/gtest.h>

#include "tests/support/child.h"

int romfs_pack_status(const std::string &out, const std::string &dir, std::string *err)
{
    ChildResult r =
        run_program({"/usr/bin/python3", ZYQ_SOURCE_DIR "/tools/romfs_pack.py", out, dir});
    if (err)
        *err = r.err;
    return r.exited ? r.status : -1;
}

void romfs_pack(const std::string &out, const std::string &dir)
{
    std::string err;
    EXPECT_EQ(romfs_pack_status(out, dir, &err), 0) << err;
}
