/*
 * Opens the key file once, checks the opened file's owner and mode through key_file_refusal, and
 * only then reads its whole contents, so the check and the read concern the same file; each
 * failure throws with the shown path.
 */
#include "cli/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/platform.h"

namespace dorazo::cli {

std::string read_private_key_file(const std::filesystem::path& path) {
    const std::string shown = from_fs_path(path);
    // O_CLOEXEC keeps the descriptor out of started child processes; O_NOCTTY stops a terminal
    // device from becoming the controlling terminal.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), fmt::format("cannot open {}", shown));
    }
    // Closes the descriptor on every way out, throwing ones included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // The facts of the file opened, not of whatever the name leads to later.
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        throw std::system_error(errno, std::generic_category(), fmt::format("cannot read {}", shown));
    }
    const KeyFileFacts facts{.mode = static_cast<std::uint32_t>(info.st_mode & 07777),
                             .owner = static_cast<std::uint32_t>(info.st_uid),
                             .user = static_cast<std::uint32_t>(geteuid())};
    if (const auto refusal = key_file_refusal(Platform::Posix, shown, facts)) {
        throw std::runtime_error(*refusal);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A signal arriving mid-read is retried, not reported as an error.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), fmt::format("cannot read {}", shown));
        }
        // End of file: an empty file yields an empty string.
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace dorazo::cli
