// The read-only file system (RomFS) layer: the game's read-only files, read from the image
// "romfs.bin" in the RomFS folder of the process configuration, with the files that mods lay
// over it, and the console's "rom:" mounts. The file-system overrides hand it every path and
// handle of its mounts.
//
// The image "romfs.bin" is a format of our own (tools/romfs_pack.py makes it), little-endian:
//
//   header, 32 bytes:
//     0   magic "ZYQROMFS" (8 bytes)
//     8   u32 version, 1
//     12  u32 file count n
//     16  u64 offset of the index from the start of the image
//     24  u64 size of the name table in bytes
//   index, at its offset: n records of 24 bytes, in ascending byte-wise order of their paths,
//   no two paths equal:
//     0   u64 offset of the file's bytes from the start of the image
//     8   u64 size of the file in bytes
//     16  u32 offset of the file's path in the name table
//     20  u32 length of the path in bytes
//   name table, right after the index: the paths, relative to the root, components joined by
//   single "/", without a terminator; no component is empty, "." or "..", none holds "\" or a
//   NUL, and no path is the folder of another.
//   file bytes: anywhere past the header and outside the index and the name table (the packer
//   places each file at a 16-byte boundary after the header, in index order).
//
// Folders are not stored: a folder is there when some path lies inside it. The console's own
// RomFS format is not read.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Results as the console reports them; module 2 is the file system.
enum : uint32_t {
    ROMFS_OK = 0,
    ROMFS_NOT_FOUND = 0x202,
    ROMFS_READ_ONLY = 0x6402,
    ROMFS_OUT_OF_RANGE = 0xE402, // a read past the end, or a mount name that cannot be one
    ROMFS_BAD_ARGUMENT = 0x2EE202,
};

// Handles of open RomFS files: ROMFS_HANDLE_BASE + slot.
enum : uint64_t { ROMFS_HANDLE_BASE = 0x100000000, ROMFS_FILES = 1024 };

// Reads the image's index and the mods' files once; later calls do nothing. 1 when the image
// is usable; a missing or malformed image is logged once, and then nothing opens.
int fs_init(void);

// Mounts the image under name, as the game's MountRom does; mounting a name again succeeds.
// ROMFS_OUT_OF_RANGE for a name that cannot be one or when every mount is taken,
// ROMFS_NOT_FOUND when the image is not usable.
uint32_t romfs_mount(const char *name);
// Nonzero when the text before the path's first ":" is a mounted RomFS name.
int romfs_owns(const char *path);
// Nonzero for a handle of an open RomFS file.
int romfs_handle(uint64_t handle);
// The file-system operations on RomFS paths and handles, with the guest's result codes.
uint32_t romfs_open(uint64_t *handle_out, const char *path, int mode);
uint32_t romfs_entry_type(uint32_t *type_out, const char *path);
uint32_t romfs_read(uint64_t *read_out, uint64_t handle, int64_t offset, void *buffer,
                    uint64_t size);
uint32_t romfs_size(int64_t *size_out, uint64_t handle);
// Closes a handle; a handle that is not open ends the process.
void romfs_close(uint64_t handle);

// The image: its host path, its number of files, and the index-th row's path with the file's
// offset in the image and its size (NULL past the end; the text stays until the thread's next
// call).
const char *romfs_image_path(void);
uint64_t romfs_file_count(void);
const char *romfs_entry(uint64_t index, uint64_t *offset, uint64_t *size);
// The files the mods lay over the image: the index-th one's RomFS path, with its host path,
// size and whether it adds a file the image does not have (else it replaces one); NULL past
// the end.
size_t romfs_overlay_count(void);
const char *romfs_overlay(size_t index, const char **host, uint64_t *size, int *added);

// The RomFS path rule: "mount:/" followed by components. Writes the relative path (components
// joined by single "/") into out and returns 1; 0 for a path not on that mount, an empty rest,
// a "\", a component "." or "..", or a result that does not fit cap bytes with its NUL.
int romfs_path_relative(const char *mount, const char *path, char *out, size_t cap);

// Notes a host file the file-system layer opened ("read", "write", ...) when file-system tracing
// is on.
void fs_trace(const char *what, const char *path);
