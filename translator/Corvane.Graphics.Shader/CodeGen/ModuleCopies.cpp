/*
 * Writes a generated module to a new file in a folder taken from the environment, and does nothing
 * when that variable is unset or empty.
 */
#include "Corvane.Graphics.Shader/CodeGen/ModuleCopies.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace Corvane::Graphics::Shader::CodeGen
{

void ModuleCopies::Keep(std::string_view module, std::string_view extension)
{
    const char *folder = getenv("TULQ_TEST_MODULE_COPIES");
    if (folder == nullptr || *folder == '\0')
        return;
    // Shared by all threads of the process, so the atomic step gives each copy its own number,
    // counting from 0.
    static std::atomic<unsigned> made{0};
    const char *name = getenv("TULQ_TEST_MODULE_NAME");
    const std::string path = std::string(folder) + "/" + (name ? name : "module") + "." +
                             std::to_string(getpid()) + "." + std::to_string(made++) + "." +
                             std::string(extension);
    // A copy that cannot be written is missing from the comparison, which reports it.
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    // write may take fewer bytes than asked, so the loop resumes after those already written.
    for (size_t written = 0; written < module.size();) {
        const ssize_t step = write(file, module.data() + written, module.size() - written);
        if (step <= 0)
            break;
        written += static_cast<size_t>(step);
    }
    close(file);
}

} // namespace Corvane::Graphics::Shader::CodeGen
