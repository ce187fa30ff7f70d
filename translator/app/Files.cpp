#include "app/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Corvane.Graphics.Shader/Exceptions.h"

using Corvane::Graphics::Shader::IOException;
using Corvane::Graphics::Shader::TranslatorException;

static IOException CannotRead(const char *what, const std::string &path, const std::string &why)
{
    return IOException(std::string("The ") + what + " " + TranslatorException::Quote(path) +
                       " cannot be read: " + why + ".");
}

// A file descriptor closed when the scope ends.
class FileDescriptor
{
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Appends what fd holds to content, up to limit bytes and one more (so a caller can tell a file
// that is too large), reading straight into content's memory; sizeHint is what the file is
// expected to hold, 0 when that is not known. A file of the expected size is read in one call,
// without room made (and zeroed) for more: when that call brings exactly the expected bytes, one
// short of the room asked for, the file ends there (a read of a regular file stops short only
// at its end, and no signal handler runs here to cut one short), so no second read looks for
// the end. False with errno set on a read error.
template <typename Bytes>
static bool ReadAll(int fd, size_t limit, Bytes &content, size_t sizeHint = 0)
{
    constexpr size_t MinimumRead = 65536;
    content.reserve(sizeHint != 0 ? std::min(sizeHint, limit) + 1 : MinimumRead);
    while (content.size() <= limit) {
        const size_t start = content.size();
        if (content.capacity() == start)
            content.reserve(std::min(start + std::max(start, MinimumRead), limit + 1));
        const size_t room = std::min(content.capacity() - start, limit + 1 - start);
        content.resize(start + room);
        const ssize_t n = read(fd, content.data() + start, room);
        const int error = errno;
        content.resize(start + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0) {
            errno = error;
            return false;
        }
        if (n == 0 ||
            (sizeHint != 0 && content.size() == sizeHint && static_cast<size_t>(n) < room))
            return true;
    }
    return true;
}

std::vector<uint8_t> Files::ReadRegularFile(const std::string &path, size_t maxSize,
                                            const char *what)
{
    // Opening without blocking, so that a FIFO is refused below rather than waited on.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        throw CannotRead(what, path, strerror(errno));
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        throw CannotRead(what, path, strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw CannotRead(what, path, "it is not a regular file");
    std::vector<uint8_t> content;
    if (!ReadAll(file.get(), maxSize, content, static_cast<size_t>(st.st_size)))
        throw CannotRead(what, path, strerror(errno));
    if (content.size() > maxSize)
        throw CannotRead(what, path, "it holds more than " + std::to_string(maxSize) + " bytes");
    return content;
}

std::string Files::ReadWholeFile(const std::string &path, const char *what)
{
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        throw CannotRead(what, path, strerror(errno));
    std::string content;
    if (!ReadAll(file.get(), content.max_size() - 1, content))
        throw CannotRead(what, path, strerror(errno));
    return content;
}

void Files::CreateFolders(const std::filesystem::path &path)
{
    std::error_code error;
    if (path.empty())
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    else
        std::filesystem::create_directories(path, error);
    if (error)
        throw IOException("The output folder " + TranslatorException::Quote(path.string()) +
                          " cannot be created: " + error.message() + ".");
}
