/*
 * Runs the packer script in a child process and turns its result into a status or a test failure.
 */
#include "tests/support/romfs_image.h"

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/test_paths.h"

int romfs_pack_status(const std::string &out, const std::string &dir, std::string *err)
{
    ChildResult r =
        run_program({"/usr/bin/python3", test_source_dir() + "/tools/romfs_pack.py", out, dir});
    if (err)
        *err = r.err;
    // -1 stands for a packer that did not exit normally.
    return r.exited ? r.status : -1;
}

void romfs_pack(const std::string &out, const std::string &dir)
{
    std::string err;
    EXPECT_EQ(romfs_pack_status(out, dir, &err), 0) << err;
}
