// RomFS images for tests, made by the project's own packer (tools/romfs_pack.py).
#pragma once

#include <string>

// Packs the folder dir into the image out; the test fails when the packer does.
void romfs_pack(const std::string &out, const std::string &dir);
// The packer's exit status and standard error for a folder it may refuse.
int romfs_pack_status(const std::string &out, const std::string &dir, std::string *err);
