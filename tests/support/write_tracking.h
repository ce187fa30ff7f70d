// Whether this kernel lets the process track written pages, so that tests of the tracked path
// can tell a refusing environment from a fault of the platform layer.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Empty when asynchronous userfaultfd write protection and the page map are offered; else why not.
inline std::string write_tracking_refusal()
{
    int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    if (fd < 0)
        return std::string("userfaultfd: ") + strerror(errno);
    struct uffdio_api api = {};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_WP_UNPOPULATED | UFFD_FEATURE_WP_ASYNC;
    int rc = ioctl(fd, UFFDIO_API, &api);
    int err = errno;
    close(fd);
    if (rc != 0)
        return std::string("asynchronous write protection: ") + strerror(err);
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm < 0)
        return std::string("/proc/self/pagemap: ") + strerror(errno);
    close(pm);
    return "";
}

// Skips a test of the tracked path, saying why, where the kernel refuses tracking.
#define SKIP_UNLESS_WRITE_TRACKING()                                                               \
    do {                                                                                           \
        std::string why_ = write_tracking_refusal();                                               \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << "this kernel refuses written-page tracking here (" << why_             \
                         << "), so the tracked path is not tested";                                \
    } while (0)
