#include "app/ResultFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "Corvane.Graphics.Shader/Exceptions.h"

using Corvane::Graphics::Shader::IOException;
using Corvane::Graphics::Shader::TranslatorException;

namespace
{

// The open output folder; every name below is taken relative to it, so no file of a job can land
// anywhere else.
class Folder
{
  public:
    explicit Folder(const std::filesystem::path &path) : path_(path)
    {
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            throw IOException("The output folder " + TranslatorException::Quote(path.string()) +
                              " cannot be opened: " + strerror(errno) + ".");
    }
    ~Folder() { close(fd_); }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // A new file holding bytes under a name of its own; returns the name.
    std::string WriteTemporary(const std::string &forName, std::span<const uint8_t> bytes);
    void Replace(const std::string &temporary, const std::string &name);
    // Removes name; a missing file is fine.
    void Remove(const std::string &name);
    // Removes name after a failure, when nothing more can be reported.
    void Discard(const std::string &name) { unlinkat(fd_, name.c_str(), 0); }

  private:
    IOException FileFailure(const std::string &name, int error) const
    {
        return IOException("The result file " + TranslatorException::Quote(name) + " in " +
                           TranslatorException::Quote(path_.string()) +
                           " cannot be written: " + strerror(error) + ".");
    }

    std::filesystem::path path_;
    int fd_;
};

// Writes all of bytes to fd; false with errno set on failure.
bool WriteAll(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

std::string Folder::WriteTemporary(const std::string &forName, std::span<const uint8_t> bytes)
{
    // A short name of the process's own, whatever the length of the key; the process id is
    // asked once (a name taken all the same, as by a forked child, is skipped: O_EXCL).
    static const std::string prefix = ".zyq_xlate-" + std::to_string(getpid()) + "-";
    static unsigned serial;
    std::string name;
    int fd;
    do {
        name = prefix + std::to_string(serial++) + ".tmp";
        fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0)
        throw FileFailure(forName, errno);
    bool written = WriteAll(fd, bytes);
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        Discard(name);
        throw FileFailure(forName, error);
    }
    return name;
}

void Folder::Replace(const std::string &temporary, const std::string &name)
{
    if (renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0)
        throw FileFailure(name, errno);
}

void Folder::Remove(const std::string &name)
{
    if (unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
        throw FileFailure(name, errno);
}

std::span<const uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

} // namespace

void ResultFiles::Write(const std::filesystem::path &folderPath, const std::string &stem,
                        std::span<const uint8_t> module, std::string_view report)
{
    const std::string moduleName = stem + ".spv";
    const std::string reportName = stem + ".res.json";
    Folder folder(folderPath);
    std::string moduleTemporary = folder.WriteTemporary(moduleName, module);
    std::string reportTemporary;
    try {
        reportTemporary = folder.WriteTemporary(reportName, Bytes(report));
        folder.Remove(reportName);
        // Renaming onto an existing file makes the file system write the new file's data out
        // at once (about ten times the cost of the rename); without its report the old module
        // is no longer a result, so it goes first and the rename finds no file to replace.
        folder.Remove(moduleName);
        folder.Replace(moduleTemporary, moduleName);
        moduleTemporary.clear();
        folder.Replace(reportTemporary, reportName);
    } catch (...) {
        if (!moduleTemporary.empty())
            folder.Discard(moduleTemporary);
        if (!reportTemporary.empty())
            folder.Discard(reportTemporary);
        throw;
    }
}
