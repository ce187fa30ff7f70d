// Temporary folders for tests, removed with their contents at the end of the test.
#pragma once

#include <string>

class TempDir
{
  public:
    // A new folder under TMPDIR, or, with in_build set, under the build folder (for hard links
    // to the test program, which must stay on its file system).
    explicit TempDir(bool in_build = false);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes a whole file for a fixture; the test fails when it cannot.
void write_text(const std::string &path, const std::string &text);
// Reads a whole file; empty when it is missing.
std::string read_text(const std::string &path);
