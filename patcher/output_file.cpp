/*
 * Wraps a C stdio stream for writing. The constructor opens it and installs the caller's buffer,
 * write() hands each piece to fwrite, and close() flushes and closes. Each failure throws
 * std::system_error carrying errno.
 */
#include "patcher/output_file.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/native_file.h"
#include "app/platform.h"

namespace dorazo {

namespace {

[[noreturn]] void throw_errno(const char* action, const std::filesystem::path& path) {
    // errno is cleared before each call, yet a failure may leave it at zero; EIO is used then, so
    // the error never reads as success.
    const int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category(), fmt::format("cannot {} {}", action, from_fs_path(path)));
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, std::vector<char>& buffer, Start start) : path_(path) {
    errno = 0;
    file_ = start == Start::empty ? open_for_writing(path) : open_for_appending(path);
    if (file_ == nullptr) {
        throw_errno(start == Start::empty ? "create" : "open", path);
    }
    // An empty buffer leaves the stream its default buffering.
    if (!buffer.empty()) {
        std::setvbuf(file_, buffer.data(), _IOFBF, buffer.size());
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void OutputFile::write(std::string_view bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        throw_errno("write", path_);
    }
}

void OutputFile::close() {
    if (file_ == nullptr) {
        return;
    }
    // file_ is cleared before fclose, so whether or not fclose fails, the destructor never closes
    // the stream a second time.
    std::FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) {
        throw_errno("write", path_);
    }
}

}  // namespace dorazo
