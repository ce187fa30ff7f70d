/*
 * Turns host strings, buffers and ids into guest memory, passes their addresses as integer
 * arguments to the file-system overrides, and copies results back out. The argument copies and
 * out-slots come from one bump arena that is not reclaimed between calls, so a long run of cases
 * uses it up. The higher helpers chain the single-override ones and stop at the first result that
 * is not OK.
 */
#include "tests/support/fs_guest.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "runtime/ov_system.h"

static const size_t ARENA_SIZE = 256u << 20; // pages are backed only once touched

FsGuest::FsGuest()
    : arena_(GUEST_ARENA, ARENA_SIZE), next_(GUEST_ARENA),
      window_({fs_sym::OPEN_FILE,       fs_sym::GET_FILE_SIZE,    fs_sym::CLOSE_FILE,
               fs_sym::GET_ENTRY_TYPE,  fs_sym::READ_FILE,        fs_sym::READ_FILE_OPTION,
               fs_sym::READ_FILE_EXACT, fs_sym::WRITE_FILE,       fs_sym::SET_FILE_SIZE,
               fs_sym::FLUSH_FILE,      fs_sym::CREATE_FILE,      fs_sym::DELETE_FILE,
               fs_sym::RENAME_FILE,     fs_sym::CREATE_DIRECTORY, fs_sym::DELETE_RECURSIVELY,
               fs_sym::OPEN_DIRECTORY,  fs_sym::READ_DIRECTORY,   fs_sym::CLOSE_DIRECTORY,
               fs_sym::DIRECTORY_COUNT, fs_sym::MOUNT_SAVE,       fs_sym::MOUNT_SAVE_RO,
               fs_sym::SAVE_EXISTS,     fs_sym::SAVE_EXISTS_OWN,  fs_sym::ENSURE_SAVE,
               fs_sym::MOUNT_TEMP,      fs_sym::UNMOUNT,          fs_sym::COMMIT,
               fs_sym::COMMIT_SAVE,     fs_sym::MOUNT_AOC,        fs_sym::QUERY_AOC_CACHE,
               fs_sym::CREATE_CACHE,    fs_sym::DELETE_CACHE,     fs_sym::MOUNT_CACHE,
               fs_sym::OPEN_CACHE_LIST, fs_sym::READ_CACHE_LIST,  fs_sym::CLOSE_CACHE_LIST,
               fs_sym::SET_PRIORITY,    fs_sym::SET_ALLOCATOR,    fs_sym::MOUNT_ROM,
               fs_sym::QUERY_ROM_CACHE, fs_sym::INITIALIZE})
{
}

uint64_t FsGuest::call(const char *symbol, std::initializer_list<uint64_t> args)
{
    // Each host thread keeps one guest CPU state and reuses it for its later calls, so concurrent
    // callers don't share registers.
    thread_local Cpu cpu;
    return window_.call(&cpu, symbol, args);
}

uint64_t FsGuest::alloc(size_t n)
{
    // Sizes round up to 16, so 20 bytes take 32 and addresses keep the arena base's 16-byte
    // alignment. The atomic add gives threads disjoint ranges without a lock.
    uint64_t a = next_.fetch_add((n + 15) & ~(size_t)15);
    if (a + n > arena_.base() + arena_.size()) {
        ADD_FAILURE() << "the file-system tests' guest arena is full";
        return 0;
    }
    memset(at<void>(a), 0, n);
    return a;
}

uint64_t FsGuest::text(const std::string &s)
{
    return bytes(s.c_str(), s.size() + 1);
}

uint64_t FsGuest::bytes(const void *data, size_t n)
{
    uint64_t a = alloc(n);
    if (a)
        memcpy(at<void>(a), data, n);
    return a;
}

uint64_t FsGuest::uid()
{
    uint64_t id[2];
    account_uid(id);
    return bytes(id, sizeof id);
}

uint32_t FsGuest::mount_save(const char *name)
{
    return result(fs_sym::MOUNT_SAVE, {text(name), uid()});
}

uint32_t FsGuest::open(const std::string &path, int mode, uint64_t *handle)
{
    // The slot starts zeroed, so a failed open that writes nothing yields handle 0.
    uint64_t out = alloc(8);
    uint32_t r = result(fs_sym::OPEN_FILE, {out, text(path), (uint64_t)mode});
    *handle = *at<uint64_t>(out);
    return r;
}

uint32_t FsGuest::write(uint64_t handle, uint64_t offset, const std::string &data, int flush)
{
    uint64_t option = bytes(&flush, sizeof flush);
    return result(fs_sym::WRITE_FILE,
                  {handle, offset, bytes(data.data(), data.size()), data.size(), option});
}

uint32_t FsGuest::read(uint64_t handle, uint64_t offset, uint64_t size, std::string *out)
{
    uint64_t got = alloc(8), buf = alloc(size);
    uint32_t r = result(fs_sym::READ_FILE, {got, handle, offset, buf, size});
    // The length is the count the override stored, not the size asked for; a short read gives a
    // shorter string.
    out->assign(at<char>(buf), *at<uint64_t>(got));
    return r;
}

void FsGuest::close(uint64_t handle)
{
    call(fs_sym::CLOSE_FILE, {handle});
}

uint32_t FsGuest::put(const std::string &path, const std::string &data)
{
    uint32_t r = result(fs_sym::CREATE_FILE, {text(path), 0});
    if (r != FS_R_OK && r != FS_R_EXISTS)
        return r;
    uint64_t h = 0;
    if ((r = open(path, 6, &h)) != FS_R_OK)
        return r;
    // Drops the old contents of a reused file: writing 4 bytes over 10 would otherwise leave the
    // last 6 in place.
    r = result(fs_sym::SET_FILE_SIZE, {h, 0});
    if (r == FS_R_OK)
        r = write(h, 0, data);
    // Runs after a failed resize or write too, and leaves that error in r.
    close(h);
    return r;
}

std::string FsGuest::get(const std::string &path)
{
    uint64_t h = 0, size_out = alloc(8);
    uint32_t r = open(path, 1, &h);
    // Kept apart from r, which the size query and the read overwrite, so the handle is closed even
    // when they fail.
    bool opened = r == FS_R_OK;
    if (r == FS_R_OK)
        r = result(fs_sym::GET_FILE_SIZE, {size_out, h});
    std::string data;
    if (r == FS_R_OK)
        r = read(h, 0, *at<uint64_t>(size_out), &data);
    if (opened)
        close(h);
    if (r == FS_R_OK)
        return data;
    // A failed size query or read ends here as well; FS_R_NOT_FOUND, for example, reads "<0x202>".
    char text[32];
    snprintf(text, sizeof text, "<%#x>", r);
    return text;
}

uint32_t FsGuest::commit(const char *name)
{
    uint32_t r = result(fs_sym::COMMIT, {text(name)});
    fs_save_flush();
    return r;
}

void fs_guest_folders(const std::string &root)
{
    // Static because the config is given their c_str() pointers, which must outlive this call; a
    // repeated call sets both pointers anew.
    static std::string profile, romfs;
    profile = root + "/profile";
    romfs = root + "/romfs";
    RtConfig *config = rt_config_edit();
    config->profile = profile.c_str();
    config->romfs = romfs.c_str();
    fs_host_set_profile(profile.c_str());
}
