/*
 * Each folder gets a unique name from mkdtemp and is deleted along with its object, while the text
 * helpers pass bytes through binary streams without newline translation.
 */
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/support/test_paths.h"

TempDir::TempDir(bool in_build)
{
    std::string base;
    if (in_build) {
        base = test_build_dir() + "/test-tmp";
        std::filesystem::create_directories(base);
    } else {
        const char *t = getenv("TMPDIR");
        // A TMPDIR that is set but empty counts as unset.
        base = t && *t ? t : "/tmp";
    }
    std::string templ = base + "/zyq.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    char *made = mkdtemp(templ.data());
    if (!made)
        ADD_FAILURE() << "cannot create a temporary folder under " << base;
    // An empty path marks a failed creation, and the destructor then removes nothing.
    path_ = made ? made : "";
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path_.empty()) {
        // Read-only fixtures must not keep their folder alive.
        for (auto &e : std::filesystem::recursive_directory_iterator(path_, ec))
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that did not open inserts nothing, which leaves the result empty.
    ss << f.rdbuf();
    return ss.str();
}
