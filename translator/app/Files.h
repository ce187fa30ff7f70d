// The file system operations of the program; each failure raises IOException naming the path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

class Files
{
  public:
    // The bytes of the regular file at path, which must hold at most maxSize bytes. what names
    // the file in messages ("code file"). A FIFO or a device is refused without being read,
    // so that a job cannot make the program wait on it.
    static std::vector<uint8_t> ReadRegularFile(const std::string &path, size_t maxSize,
                                                const char *what);
    // The whole content of the file at path, of any kind.
    static std::string ReadWholeFile(const std::string &path, const char *what);
    // Creates the folder at path with its missing parents; an existing folder is fine.
    static void CreateFolders(const std::filesystem::path &path);
};
