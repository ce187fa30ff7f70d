// The game's side of the file-system overrides: the nn::fs overrides (and the RomFS layer's)
// called through the host-function window on a guest CPU state of the calling thread, with paths,
// handles and buffers in a guest arena. The registry is sealed by the first call, so a process
// makes one FsGuest and runs its file-system cases in a child. Any thread may call it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <string>

#include "runtime/cpu.h"
#include "tests/support/guest_arena.h"
#include "tests/support/override_window.h"

// The mangled guest names of the overrides.
namespace fs_sym
{
inline constexpr char OPEN_FILE[] = "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci";
inline constexpr char GET_FILE_SIZE[] = "_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE";
inline constexpr char CLOSE_FILE[] = "_ZN2nn2fs9CloseFileENS0_10FileHandleE";
inline constexpr char GET_ENTRY_TYPE[] = "_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc";
inline constexpr char READ_FILE[] = "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm";
inline constexpr char READ_FILE_OPTION[] =
    "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvmRKNS0_10ReadOptionE";
inline constexpr char READ_FILE_EXACT[] = "_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm";
inline constexpr char WRITE_FILE[] =
    "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE";
inline constexpr char SET_FILE_SIZE[] = "_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl";
inline constexpr char FLUSH_FILE[] = "_ZN2nn2fs9FlushFileENS0_10FileHandleE";
inline constexpr char CREATE_FILE[] = "_ZN2nn2fs10CreateFileEPKcl";
inline constexpr char DELETE_FILE[] = "_ZN2nn2fs10DeleteFileEPKc";
inline constexpr char RENAME_FILE[] = "_ZN2nn2fs10RenameFileEPKcS2_";
inline constexpr char CREATE_DIRECTORY[] = "_ZN2nn2fs15CreateDirectoryEPKc";
inline constexpr char DELETE_RECURSIVELY[] = "_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc";
inline constexpr char OPEN_DIRECTORY[] = "_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci";
inline constexpr char READ_DIRECTORY[] =
    "_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl";
inline constexpr char CLOSE_DIRECTORY[] = "_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE";
inline constexpr char DIRECTORY_COUNT[] =
    "_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE";
inline constexpr char MOUNT_SAVE[] = "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE";
inline constexpr char MOUNT_SAVE_RO[] =
    "_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE";
inline constexpr char SAVE_EXISTS[] =
    "_ZN2nn2fs18IsSaveDataExistingENS_13ApplicationIdERKNS_7account3UidE";
inline constexpr char SAVE_EXISTS_OWN[] = "_ZN2nn2fs18IsSaveDataExistingERKNS_7account3UidE";
inline constexpr char ENSURE_SAVE[] = "_ZN2nn2fs14EnsureSaveDataERKNS_7account3UidE";
inline constexpr char MOUNT_TEMP[] = "_ZN2nn2fs21MountTemporaryStorageEPKc";
inline constexpr char UNMOUNT[] = "_ZN2nn2fs7UnmountEPKc";
inline constexpr char COMMIT[] = "_ZN2nn2fs6CommitEPKc";
inline constexpr char COMMIT_SAVE[] = "_ZN2nn2fs14CommitSaveDataEPKc";
inline constexpr char MOUNT_AOC[] = "_ZN2nn2fs17MountAddOnContentEPKciPvm";
inline constexpr char QUERY_AOC_CACHE[] = "_ZN2nn2fs31QueryMountAddOnContentCacheSizeEPmi";
inline constexpr char CREATE_CACHE[] = "_ZN2nn2fs18CreateCacheStorageEill";
inline constexpr char DELETE_CACHE[] = "_ZN2nn2fs18DeleteCacheStorageEi";
inline constexpr char MOUNT_CACHE[] = "_ZN2nn2fs17MountCacheStorageEPKci";
inline constexpr char OPEN_CACHE_LIST[] =
    "_ZN2nn2fs20OpenCacheStorageListEPNS0_22CacheStorageListHandleE";
inline constexpr char READ_CACHE_LIST[] =
    "_ZN2nn2fs20ReadCacheStorageListEPiPNS0_16CacheStorageInfoENS0_22CacheStorageListHandleEi";
inline constexpr char CLOSE_CACHE_LIST[] =
    "_ZN2nn2fs21CloseCacheStorageListENS0_22CacheStorageListHandleE";
inline constexpr char SET_PRIORITY[] = "_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE";
inline constexpr char SET_ALLOCATOR[] = "_ZN2nn2fs12SetAllocatorEPFPvmEPFvS1_mE";
inline constexpr char MOUNT_ROM[] = "_ZN2nn2fs8MountRomEPKcPvm";
inline constexpr char QUERY_ROM_CACHE[] = "_ZN2nn2fs22QueryMountRomCacheSizeEPm";
inline constexpr char INITIALIZE[] = "_ZN2nn2fs24InitializeForApplicationEv";
} // namespace fs_sym

// The file system's results as the guest sees them.
enum : uint32_t {
    FS_R_OK = 0,
    FS_R_NOT_FOUND = 0x202,
    FS_R_EXISTS = 0x402,
    FS_R_NOT_EMPTY = 0x1002,
    FS_R_READ_ONLY = 0x6402,
    FS_R_OUT_OF_RANGE = 0xE402,
    FS_R_NO_SUCH_DATA = 0x7D402,
    FS_R_BAD_ARGUMENT = 0x2EE202,
    FS_R_BAD_PATH = 0x2EE602,
    FS_R_GROW = 0x2F5E02,
    FS_R_WRONG_MODE = 0x307402,
};

class FsGuest
{
  public:
    FsGuest();
    FsGuest(const FsGuest &) = delete;
    FsGuest &operator=(const FsGuest &) = delete;

    // Calls the override of symbol through its window address with up to six arguments and
    // returns the guest's x0.
    uint64_t call(const char *symbol, std::initializer_list<uint64_t> args = {});
    // The result code of such a call.
    uint32_t result(const char *symbol, std::initializer_list<uint64_t> args = {})
    {
        return (uint32_t)call(symbol, args);
    }

    // Zeroed guest bytes; a guest copy of a text with its NUL; a guest copy of bytes.
    uint64_t alloc(size_t n);
    uint64_t text(const std::string &s);
    uint64_t bytes(const void *data, size_t n);
    template <class T>
    T *at(uint64_t addr) const
    {
        return (T *)(uintptr_t)addr;
    }

    // The local user's id in guest memory.
    uint64_t uid();

    // Common sequences; each returns the override's result.
    uint32_t mount_save(const char *name = "save");
    uint32_t open(const std::string &path, int mode, uint64_t *handle);
    uint32_t write(uint64_t handle, uint64_t offset, const std::string &data, int flush = 0);
    uint32_t read(uint64_t handle, uint64_t offset, uint64_t size, std::string *out);
    void close(uint64_t handle);
    // Creates (or reuses) the file and writes data as its whole contents.
    uint32_t put(const std::string &path, const std::string &data);
    // The whole file through the overrides; "<result>" in hexadecimal when it does not open.
    std::string get(const std::string &path);
    // Commit on the mount, and the wait for the commit to end.
    uint32_t commit(const char *name = "save");

  private:
    GuestArena arena_;
    std::atomic<uint64_t> next_;
    OverrideWindow window_;
};

// Points the process's profile folder at root/profile (for the storage and the local user's
// identity) and its RomFS folder at root/romfs (the add-on content packs lie in root/aoc).
void fs_guest_folders(const std::string &root);
