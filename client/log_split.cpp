#include "client/log_split.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/log.h"
#include "client/utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorazo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_SUFFIX = "_dorazo.txt";
// Blocks small enough to stay in the processor's cache between reading,
// checking and writing them.
constexpr std::size_t READ_BUFFER_SIZE = std::size_t{128} << 10;
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{128} << 10;
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
// A piece being written is named "." + log name + ".split-<pid>-<n>.part":
// hidden, neither a log nor a piece, and recognisable as the splitter's own.
constexpr std::string_view SPLIT_TEMPORARY_MARK = ".split-";
constexpr std::string_view SPLIT_TEMPORARY_END = ".part";

// ---------------------------------------------------------------------------
// The streaming splitter, shared by the files on disk and the in-memory form.

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes at offset; fewer only at the end of the data.
    virtual std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) = 0;
};

class PieceSink {
public:
    virtual ~PieceSink() = default;
    virtual void begin_piece() = 0;
    virtual void write(std::string_view bytes) = 0;
    virtual void end_piece(std::uint64_t counted_size) = 0;
};

// Index of the first CR or LF in p[0, n), or n. Eight bytes at a time.
std::size_t find_line_break(const char* p, std::size_t n) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            const std::uint64_t lf = word ^ (ONES * '\n');
            const std::uint64_t cr = word ^ (ONES * '\r');
            // A byte's high bit is set where it is zero, that is where the word
            // holds LF or CR; the lowest such bit is exact.
            if (const std::uint64_t found = (((lf - ONES) & ~lf) | ((cr - ONES) & ~cr)) & HIGHS; found != 0) {
                return i + static_cast<std::size_t>(std::countr_zero(found) / 8);
            }
        }
    }
    for (; i < n; ++i) {
        if (p[i] == '\n' || p[i] == '\r') {
            return i;
        }
    }
    return n;
}

// Reads the first `extent` bytes of a log block by block, checks them as
// UTF-8, cuts them into lines (CR LF, CR and LF each end one and count one
// byte) and hands the lines to the sink piece by piece, with the platform's
// line ends. Contiguous output is handed on in large spans straight from the
// read buffer. Throws std::runtime_error for bytes that are not UTF-8.
class Splitter {
public:
    Splitter(ByteSource& source, std::uint64_t extent, Platform platform, std::uint64_t max_size, PieceSink& sink,
             std::vector<char>& buffer)
        : source_(source),
          extent_(extent),
          line_end_(line_end(platform)),
          max_size_(max_size),
          sink_(sink),
          buffer_(buffer.data()),
          capacity_(buffer.size()) {}

    void run() {
        std::uint64_t pos = 0;
        while (pos < extent_) {
            if (pos < window_offset_ || pos >= window_end()) {
                load(pos);
            }
            const char* start = buffer_ + (pos - window_offset_);
            const std::size_t available = static_cast<std::size_t>(window_end() - pos);
            if (const std::size_t span = whole_lines_below_limit(start, available); span > 0) {
                take_lines(start, span);
                pos += span;
                continue;
            }
            const std::size_t i = find_line_break(start, available);
            if (i < available) {
                std::size_t terminator = 1;
                if (start[i] == '\r') {
                    if (i + 1 < available) {
                        terminator = start[i + 1] == '\n' ? 2 : 1;
                    } else if (window_end() < extent_) {
                        if (pos != window_offset_) {
                            load(pos);  // the line's end straddles the block: read it again from its start
                            continue;
                        }
                        terminator = peek(pos + i + 1) == '\n' ? 2 : 1;
                    }
                }
                const bool terminator_in_window = i + terminator <= available;
                take_line(start, i, terminator, terminator_in_window);
                pos += i + terminator;
                continue;
            }
            if (window_end() == extent_) {
                take_line(start, available, 0, true);  // the last line has no line end
                pos = extent_;
                continue;
            }
            if (pos != window_offset_) {
                load(pos);
                continue;
            }
            pos = take_long_line(pos);
        }
        flush_pending();
        if (piece_open_) {
            sink_.end_piece(piece_counted_);
        }
        if (!validator_.finish()) {
            throw_invalid();
        }
        if (validated_ != extent_) {
            throw std::logic_error("the log splitter skipped bytes");  // never: every block is checked on reading
        }
    }

private:
    [[nodiscard]] std::uint64_t window_end() const { return window_offset_ + window_length_; }

    std::size_t read_exactly(std::uint64_t offset, char* into, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const std::size_t part = source_.read_at(offset + got, into + got, n - got);
            if (part == 0) {
                throw std::runtime_error("the log became shorter while it was being split");
            }
            got += part;
        }
        return got;
    }

    // Checks bytes the first time they are read; every byte of the extent
    // passes here once, in order.
    void check(std::uint64_t offset, const char* bytes, std::size_t n) {
        const std::uint64_t end = offset + n;
        if (end <= validated_ || offset > validated_) {
            return;
        }
        const std::size_t skip = static_cast<std::size_t>(validated_ - offset);
        if (!validator_.feed(std::string_view(bytes + skip, n - skip))) {
            throw_invalid();
        }
        validated_ = end;
    }

    [[noreturn]] void throw_invalid() const {
        throw std::runtime_error(fmt::format("the log is not valid UTF-8 (byte {})", validator_.error_offset()));
    }

    void load(std::uint64_t offset) {
        flush_pending();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, extent_ - offset));
        window_length_ = 0;
        read_exactly(offset, buffer_, n);
        window_offset_ = offset;
        window_length_ = n;
        check(offset, buffer_, n);
        // Lines ending in a bare LF are copied as they are where that is the
        // platform's line end: then the block's lines can go as one span.
        whole_block_ok_ = line_end_ == "\n" && std::memchr(buffer_, '\r', n) == nullptr;
    }

    // The length of the block's whole lines from `start` on when they all fit
    // in the current piece (or a new one) below the limit, so that no piece
    // ends among them; 0 when the lines must be taken one by one.
    std::size_t whole_lines_below_limit(const char* start, std::size_t available) {
        if (!whole_block_ok_) {
            return 0;
        }
        const char* last = last_line_feed(start, available);
        if (last == nullptr) {
            return 0;
        }
        const std::size_t span = static_cast<std::size_t>(last - start) + 1;
        if ((piece_open_ ? piece_counted_ : 0) + span >= max_size_) {
            whole_block_ok_ = false;  // this block holds a piece's end: line by line up to its end
            return 0;
        }
        return span;
    }

    static const char* last_line_feed(const char* start, std::size_t n) {
#ifdef __GLIBC__
        return static_cast<const char*>(::memrchr(start, '\n', n));
#else
        for (std::size_t i = n; i > 0; --i) {
            if (start[i - 1] == '\n') {
                return start + i - 1;
            }
        }
        return nullptr;
#endif
    }

    // Lines without CR, all in one piece: copied as they stand, counted by bytes.
    void take_lines(const char* start, std::size_t span) {
        if (!piece_open_) {
            sink_.begin_piece();
            piece_open_ = true;
            piece_counted_ = 0;
        }
        emit(start, span);
        piece_counted_ += span;
    }

    char peek(std::uint64_t offset) {
        char c = 0;
        read_exactly(offset, &c, 1);
        check(offset, &c, 1);
        return c;
    }

    // Closes the current piece before a line that would bring it to the
    // limit, and opens a piece when none is open. A piece is never empty.
    void start_line(std::uint64_t counted) {
        if (piece_open_ && piece_counted_ + counted >= max_size_) {
            flush_pending();
            sink_.end_piece(piece_counted_);
            piece_open_ = false;
        }
        if (!piece_open_) {
            sink_.begin_piece();
            piece_open_ = true;
            piece_counted_ = 0;
        }
        piece_counted_ += counted;
    }

    void take_line(const char* content, std::size_t length, std::size_t terminator, bool terminator_in_window) {
        start_line(length + (terminator > 0 ? 1 : 0));
        if (terminator == 0) {
            emit(content, length);
        } else if (terminator_in_window && terminator == line_end_.size() && content[length] == line_end_[0] &&
                   (terminator == 1 || content[length + 1] == line_end_[1])) {
            emit(content, length + terminator);
        } else {
            emit(content, length);
            flush_pending();
            sink_.write(line_end_);
        }
    }

    // A line longer than the read block: find its end first (its counted
    // size decides its piece), then copy it block by block.
    std::uint64_t take_long_line(std::uint64_t pos) {
        std::uint64_t scan = window_end();
        std::uint64_t content_end = extent_;
        std::size_t terminator = 0;
        while (scan < extent_) {
            load(scan);
            const std::size_t i = find_line_break(buffer_, window_length_);
            if (i < window_length_) {
                content_end = scan + i;
                terminator = 1;
                if (buffer_[i] == '\r') {
                    if (i + 1 < window_length_) {
                        terminator = buffer_[i + 1] == '\n' ? 2 : 1;
                    } else if (content_end + 1 < extent_) {
                        terminator = peek(content_end + 1) == '\n' ? 2 : 1;
                    }
                }
                break;
            }
            scan = window_end();
        }
        start_line(content_end - pos + (terminator > 0 ? 1 : 0));
        flush_pending();
        window_length_ = 0;  // the buffer is reused for the copy
        for (std::uint64_t offset = pos; offset < content_end;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, content_end - offset));
            read_exactly(offset, buffer_, n);
            sink_.write(std::string_view(buffer_, n));
            offset += n;
        }
        if (terminator > 0) {
            sink_.write(line_end_);
        }
        return content_end + terminator;
    }

    void emit(const char* bytes, std::size_t n) {
        if (pending_ != nullptr && bytes == pending_ + pending_length_) {
            pending_length_ += n;
            return;
        }
        flush_pending();
        pending_ = bytes;
        pending_length_ = n;
    }

    void flush_pending() {
        if (pending_length_ > 0) {
            sink_.write(std::string_view(pending_, pending_length_));
        }
        pending_ = nullptr;
        pending_length_ = 0;
    }

    ByteSource& source_;
    const std::uint64_t extent_;
    const std::string_view line_end_;
    const std::uint64_t max_size_;
    PieceSink& sink_;
    char* const buffer_;
    const std::size_t capacity_;

    std::uint64_t window_offset_ = 0;
    std::size_t window_length_ = 0;
    bool whole_block_ok_ = false;
    std::uint64_t validated_ = 0;
    Utf8Validator validator_;
    bool piece_open_ = false;
    std::uint64_t piece_counted_ = 0;
    const char* pending_ = nullptr;
    std::size_t pending_length_ = 0;
};

// ---------------------------------------------------------------------------
// In memory.

class StringSource final : public ByteSource {
public:
    explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) override {
        if (offset >= bytes_.size()) {
            return 0;
        }
        const std::size_t count = std::min<std::size_t>(n, bytes_.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, bytes_.data() + offset, count);
        return count;
    }

private:
    std::string_view bytes_;
};

class MemorySink final : public PieceSink {
public:
    void begin_piece() override { pieces.emplace_back(); }
    void write(std::string_view bytes) override { pieces.back().bytes += bytes; }
    void end_piece(std::uint64_t counted_size) override { pieces.back().counted_size = counted_size; }
    std::vector<LogPiece> pieces;
};

// ---------------------------------------------------------------------------
// On disk.

[[noreturn]] void throw_system_error(const std::string& what) {
#ifdef _WIN32
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
#else
    throw std::system_error(errno, std::generic_category(), what);
#endif
}

// What identifies the log's content as the split read it: the file itself,
// its size and its modification time.
struct LogState {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::int64_t modified = 0;  // in the platform's own unit
    friend bool operator==(const LogState&, const LogState&) = default;
};

enum class LogRemoval { deleted, changed, gone };

#ifdef _WIN32
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { CloseHandle(handle); }
};
#else
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};
#endif

#ifdef _WIN32
LogState state_of(HANDLE handle, const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        throw_system_error("cannot read the size of " + from_fs_path(path));
    }
    LogState state;
    state.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    state.device = info.dwVolumeSerialNumber;
    state.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    state.modified = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                               info.ftLastWriteTime.dwLowDateTime);
    return state;
}
#else
LogState state_of(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw_system_error("cannot read the size of " + from_fs_path(path));
    }
    LogState state;
    state.size = static_cast<std::uint64_t>(info.st_size);
    state.device = static_cast<std::uint64_t>(info.st_dev);
    state.file = static_cast<std::uint64_t>(info.st_ino);
#ifdef __APPLE__
    state.modified = static_cast<std::int64_t>(info.st_mtimespec.tv_sec) * 1000000000 + info.st_mtimespec.tv_nsec;
#else
    state.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
#endif
    return state;
}
#endif

// The log, read at any offset while the client may still append to it.
class InputFile final : public ByteSource {
public:
    explicit InputFile(const fs::path& path) : path_(path) {
#ifdef _WIN32
        handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw_system_error("cannot open " + from_fs_path(path));
        }
#else
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw_system_error("cannot open " + from_fs_path(path));
        }
#ifdef POSIX_FADV_SEQUENTIAL
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
#endif
    }
    ~InputFile() override { close(); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    [[nodiscard]] std::uint64_t size() const {
#ifdef _WIN32
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_, &size)) {
            throw_system_error("cannot read the size of " + from_fs_path(path_));
        }
        return static_cast<std::uint64_t>(size.QuadPart);
#else
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            throw_system_error("cannot read the size of " + from_fs_path(path_));
        }
        return static_cast<std::uint64_t>(info.st_size);
#endif
    }

    // The file's identity, size and modification time now.
    [[nodiscard]] LogState state() const {
#ifdef _WIN32
        return state_of(handle_, path_);
#else
        return state_of(fd_, path_);
#endif
    }

    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) override {
#ifdef _WIN32
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        if (!ReadFile(handle_, buffer, want, &got, &position)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                return 0;
            }
            throw_system_error("cannot read " + from_fs_path(path_));
        }
        return got;
#else
        while (true) {
            const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                throw_system_error("cannot read " + from_fs_path(path_));
            }
        }
#endif
    }

    void close() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
#else
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
#endif
    }

private:
    fs::path path_;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// A file created exclusively: never an existing one.
class NewFile {
public:
    // Creates the file; false when something already has that name.
    bool create(const fs::path& path) {
        path_ = path;
#ifdef _WIN32
        handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
                return false;
            }
            throw_system_error("cannot create " + from_fs_path(path));
        }
#else
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            if (errno == EEXIST) {
                return false;
            }
            throw_system_error("cannot create " + from_fs_path(path));
        }
#endif
        return true;
    }

    void write(const char* bytes, std::size_t n) {
        while (n > 0) {
#ifdef _WIN32
            DWORD written = 0;
            const DWORD part = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
            if (!WriteFile(handle_, bytes, part, &written, nullptr)) {
                throw_system_error("cannot write " + from_fs_path(path_));
            }
#else
            const ssize_t written = ::write(fd_, bytes, n);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_system_error("cannot write " + from_fs_path(path_));
            }
#endif
            bytes += written;
            n -= static_cast<std::size_t>(written);
            written_ += static_cast<std::uint64_t>(written);
        }
#ifdef __linux__
        // Start the disk writes now, in the background, so that the flush at
        // the piece's end has little left to wait for.
        if (written_ - flushed_ >= WRITEBACK_STEP) {
            ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                              SYNC_FILE_RANGE_WRITE);
            flushed_ = written_;
        }
#endif
    }

    // Flushed to the disk and closed: the log is deleted only after its
    // pieces are safely stored.
    void finish() {
#ifdef _WIN32
        if (!FlushFileBuffers(handle_)) {
            throw_system_error("cannot write " + from_fs_path(path_));
        }
        const BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        if (!closed) {
            throw_system_error("cannot write " + from_fs_path(path_));
        }
#else
        if (::fsync(fd_) != 0) {
            throw_system_error("cannot write " + from_fs_path(path_));
        }
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            throw_system_error("cannot write " + from_fs_path(path_));
        }
#endif
    }

    NewFile() = default;
    ~NewFile() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
#else
        if (fd_ >= 0) {
            ::close(fd_);
        }
#endif
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

private:
    fs::path path_;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;  // written back up to here (requested)
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// Renames without ever replacing: false when `to` already exists.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) {
        return false;
    }
    throw_system_error("cannot rename " + from_fs_path(from) + " to " + from_fs_path(to));
#else
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw_system_error("cannot rename " + from_fs_path(from) + " to " + from_fs_path(to));
    }
#endif
    // A hard link fails when the name is taken; then the temporary goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) {
        throw_system_error("cannot rename " + from_fs_path(from) + " to " + from_fs_path(to));
    }
    // A file system without hard links (FAT): look, then rename.
    if (fs::exists(fs::symlink_status(to))) {
        return false;
    }
    fs::rename(from, to);
    return true;
#endif
}

std::atomic<unsigned long> temporary_counter{0};

std::mutex hook_mutex;
std::function<void(const std::string&)> before_removal_hook;  // guarded by hook_mutex

unsigned long process_id() {
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// Writes each piece to a temporary file beside the log, under a name of the
// splitter's own making that is neither a log nor a piece (see
// split_temporary_name). Temporary files not handed over by release() are
// removed on destruction.
class TemporaryPieceSink final : public PieceSink {
public:
    struct Piece {
        fs::path temporary;
        std::uint64_t counted_size = 0;
    };

    explicit TemporaryPieceSink(const fs::path& log) : directory_(log.parent_path()), log_name_(log.filename()) {
        buffer_.resize(WRITE_BUFFER_SIZE);
    }
    ~TemporaryPieceSink() override {
        file_.reset();
        for (const Piece& piece : pieces_) {
            std::error_code ignored;
            fs::remove(piece.temporary, ignored);
        }
    }
    TemporaryPieceSink(const TemporaryPieceSink&) = delete;
    TemporaryPieceSink& operator=(const TemporaryPieceSink&) = delete;

    void begin_piece() override {
        file_ = std::make_unique<NewFile>();
        while (true) {
            const fs::path path =
                directory_ / to_fs_path(split_temporary_name(from_fs_path(log_name_), process_id(),
                                                             temporary_counter.fetch_add(1)));
            if (file_->create(path)) {
                pieces_.push_back({path, 0});
                return;
            }
        }
    }

    void write(std::string_view bytes) override {
        if (used_ + bytes.size() > buffer_.size()) {
            flush();
        }
        if (bytes.size() >= buffer_.size() / 2) {
            file_->write(bytes.data(), bytes.size());  // large spans go straight from the read buffer
            return;
        }
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }

    void end_piece(std::uint64_t counted_size) override {
        flush();
        file_->finish();
        file_.reset();
        pieces_.back().counted_size = counted_size;
    }

    [[nodiscard]] const std::vector<Piece>& pieces() const { return pieces_; }
    // The temporary file of a piece now has its final name.
    void release(std::size_t index) { pieces_[index].temporary.clear(); }

private:
    void flush() {
        if (used_ > 0) {
            file_->write(buffer_.data(), used_);
            used_ = 0;
        }
    }

    fs::path directory_;
    fs::path log_name_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::unique_ptr<NewFile> file_;
    std::vector<Piece> pieces_;
};

// Removes pieces this call named, so that the folder is as it was before the
// split; a piece that cannot be removed is reported (its lines are also in
// the log, which is kept).
void remove_named_pieces(const std::vector<fs::path>& named) {
    for (const fs::path& path : named) {
        std::error_code error;
        fs::remove(path, error);
        if (error) {
            logger().error("Failed to remove split log file {}: {}", from_fs_path(path), error.message());
        }
    }
}

// Gives the temporary pieces their final names, in order, from the start
// number on; a number whose name is already taken (by anything) is skipped.
// Returns the names given. If a rename fails, the pieces already named are
// removed again, so the directory is left as it was and the log is kept.
std::vector<fs::path> name_pieces(TemporaryPieceSink& sink, const std::string& log_path, long long number) {
    const auto& pieces = sink.pieces();
    std::vector<fs::path> named;
    try {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string path = piece_path(log_path, number);
            while (!rename_without_replacing(pieces[i].temporary, to_fs_path(path))) {
                logger().warn("{} already exists; the piece takes the next number.", path);
                path = piece_path(log_path, ++number);
            }
            sink.release(i);
            named.push_back(to_fs_path(path));
            ++number;
        }
    } catch (...) {
        remove_named_pieces(named);
        throw;
    }
    return named;
}

// Deletes the log only when it is still the file the split read, unchanged.
// The log is never renamed or rewritten: a client may be writing to it.
// Throws when an unchanged log cannot be deleted.
LogRemoval remove_log_if_unchanged(const fs::path& log, const LogState& read) {
#ifdef _WIN32
    // Opened for deletion while nobody may write to it: the check and the
    // deletion see the same content. A client holding the log open for
    // writing makes the open fail, and the log stays.
    HANDLE handle = CreateFileW(log.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return LogRemoval::gone;
        }
        throw_system_error("cannot delete " + from_fs_path(log));
    }
    const HandleCloser closer{handle};
    if (state_of(handle, log) != read) {
        return LogRemoval::changed;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
        throw_system_error("cannot delete " + from_fs_path(log));
    }
    return LogRemoval::deleted;
#else
    // A POSIX file cannot be shut against writers: the check comes right
    // before the deletion, on the file the name then refers to.
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return LogRemoval::gone;
        }
        throw_system_error("cannot open " + from_fs_path(log));
    }
    const FdCloser closer{fd};
    if (state_of(fd, log) != read) {
        return LogRemoval::changed;
    }
    if (::unlink(log.c_str()) != 0) {
        throw_system_error("cannot delete " + from_fs_path(log));
    }
    return LogRemoval::deleted;
#endif
}

bool is_piece_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 9) {
        return false;
    }
    const std::string_view rest = name.substr(prefix.size());
    for (std::size_t i = 0; i < 5; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return false;
        }
    }
    return rest.substr(5, 4) == ".txt";
}

std::string remove_all(std::string text, std::string_view what) {
    std::string result;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(what, start);
        if (found == std::string::npos) {
            result.append(text, start);
            return result;
        }
        result.append(text, start, found - start);
        start = found + what.size();
    }
}

}  // namespace

std::vector<LogPiece> split_log_text(Platform platform, std::string_view log_bytes, std::uint64_t max_size,
                                     std::size_t buffer_size) {
    StringSource source(log_bytes);
    MemorySink sink;
    std::vector<char> buffer(std::max<std::size_t>(buffer_size, 2));
    Splitter(source, log_bytes.size(), platform, max_size, sink, buffer).run();
    return std::move(sink.pieces);
}

void set_before_log_removal_hook_for_testing(std::function<void(const std::string&)> hook) {
    std::lock_guard guard(hook_mutex);
    before_removal_hook = std::move(hook);
}

bool is_log_file_name(std::string_view file_name) {
    return file_name.starts_with(LOG_PREFIX) && file_name.ends_with(LOG_SUFFIX);
}

std::string extract_unique_name(const std::string& log_file) {
    return remove_all(remove_all(log_file, LOG_PREFIX), LOG_SUFFIX);
}

std::string piece_path(const std::string& log_path, long long number) {
    const fs::path path = to_fs_path(log_path);
    const std::string extension = from_fs_path(path.extension());
    std::string stem = from_fs_path(path.stem());
    // Cut inside the file name only, never in the directory part.
    if (const std::size_t underscore = stem.rfind('_'); underscore != std::string::npos) {
        stem.resize(underscore);
    }
    return from_fs_path(path.parent_path() / to_fs_path(fmt::format("{}_{:05}{}", stem, number, extension)));
}

long long get_highest_split_number(const std::string& everquest_dir, const std::string& character_name) {
    const std::string prefix = std::string(LOG_PREFIX) + character_name + "_";
    long long highest = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(to_fs_path(everquest_dir))) {
        const std::string name = from_fs_path(entry.path().filename());
        if (is_piece_of(name, prefix)) {
            highest = std::max(highest, std::stoll(name.substr(prefix.size(), 5)));
        }
    }
    logger().debug("Highest split number for {} is: {}", character_name, highest);
    return highest;
}

void split_log_file(const std::string& log_path, std::uint64_t max_size, long long start_split_number) {
    try {
        logger().info("Starting to split log file: {}.", log_path);
        const fs::path log = to_fs_path(log_path);
        InputFile input(log);
        // What is split is the log as it stands now. The client may go on
        // appending; then the log is kept whole and split on a later run.
        const LogState read = input.state();

        TemporaryPieceSink sink(log);
        std::vector<char> buffer(READ_BUFFER_SIZE);
        Splitter(input, read.size, host_platform(), max_size, sink, buffer).run();
        input.close();

        // The whole log has been read and is UTF-8: the pieces get their names.
        const std::vector<fs::path> named = name_pieces(sink, log_path, std::max(start_split_number, 1LL));

        {
            std::lock_guard guard(hook_mutex);
            if (before_removal_hook) {
                before_removal_hook(log_path);
            }
        }
        LogRemoval removal = LogRemoval::changed;
        try {
            removal = remove_log_if_unchanged(log, read);
        } catch (...) {
            // The log stays whole, so its pieces go again: the next run
            // splits it afresh and no line is there twice.
            remove_named_pieces(named);
            throw;
        }
        if (removal == LogRemoval::changed) {
            remove_named_pieces(named);
            logger().warn("Log file {} changed while it was split; it is kept as it is and split on a later run.",
                          log_path);
            return;
        }
        for (std::size_t i = 0; i < named.size(); ++i) {
            if (i + 1 < named.size()) {
                logger().info("Created split log file: {}, Size: {} bytes.", from_fs_path(named[i]),
                              sink.pieces()[i].counted_size);
            } else {
                logger().info("Created final split log file: {}.", from_fs_path(named[i]));
            }
        }
        if (removal == LogRemoval::gone) {
            // Something else removed the log meanwhile: the pieces are now the only copy of its lines.
            logger().warn("Log file {} disappeared while it was split; its pieces are kept.", log_path);
            return;
        }
        logger().info("Deleted original log file: {} after splitting.", log_path);
    } catch (const std::exception& error) {
        logger().error("Failed to split log file {}: {}", log_path, error.what());
    }
}

std::uint64_t split_limit_bytes(long long max_size_mb) {
    if (max_size_mb <= 0) {
        return 0;
    }
    // Megabytes beyond what 64 bits can count in bytes: no log is that large.
    constexpr std::uint64_t LARGEST = std::numeric_limits<std::uint64_t>::max() >> 20;
    const auto megabytes = static_cast<std::uint64_t>(max_size_mb);
    return megabytes > LARGEST ? std::numeric_limits<std::uint64_t>::max() : megabytes << 20;
}

std::string split_temporary_name(const std::string& log_name, unsigned long process, unsigned long counter) {
    return fmt::format(".{}{}{}-{}{}", log_name, SPLIT_TEMPORARY_MARK, process, counter, SPLIT_TEMPORARY_END);
}

bool is_split_temporary_name(std::string_view name) {
    // "." <log name> ".split-" <digits> "-" <digits> ".part", nothing else.
    if (!name.starts_with('.') || !name.ends_with(SPLIT_TEMPORARY_END)) {
        return false;
    }
    name.remove_suffix(SPLIT_TEMPORARY_END.size());
    const std::size_t mark = name.rfind(SPLIT_TEMPORARY_MARK);
    if (mark == std::string_view::npos) {
        return false;
    }
    const std::string_view numbers = name.substr(mark + SPLIT_TEMPORARY_MARK.size());
    const std::size_t dash = numbers.find('-');
    const auto all_digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string_view::npos || !all_digits(numbers.substr(0, dash)) ||
        !all_digits(numbers.substr(dash + 1))) {
        return false;
    }
    return is_log_file_name(name.substr(1, mark - 1));
}

void sweep_split_temporaries(const std::string& everquest_dir) {
    std::error_code error;
    for (fs::directory_iterator it(to_fs_path(everquest_dir), error), end; !error && it != end; it.increment(error)) {
        const std::string name = from_fs_path(it->path().filename());
        std::error_code status_error;
        if (!is_split_temporary_name(name) || !it->is_regular_file(status_error) || it->is_symlink(status_error)) {
            continue;
        }
        std::error_code remove_error;
        if (fs::remove(it->path(), remove_error)) {
            logger().info("Removed leftover temporary file {} of an earlier log split.", from_fs_path(it->path()));
        } else if (remove_error) {
            logger().warn("Failed to remove leftover temporary file {}: {}", from_fs_path(it->path()),
                          remove_error.message());
        }
    }
}

void split_logs(const std::string& everquest_dir, long long max_size_mb) {
    logger().info("Checking logs in: {}", everquest_dir);
    logger().info("Max log file size for splitting: {} MB", max_size_mb);
    const std::uint64_t limit = split_limit_bytes(max_size_mb);

    // Pieces of a split stopped by a crash or a kill; the logs they came from are still whole.
    sweep_split_temporaries(everquest_dir);

    // One listing, worked through in the order the file system gives it.
    std::vector<fs::path> logs;
    for (const fs::directory_entry& entry : fs::directory_iterator(to_fs_path(everquest_dir))) {
        if (is_log_file_name(from_fs_path(entry.path().filename())) && !entry.is_directory()) {
            logs.push_back(entry.path());
        }
    }
    for (const fs::path& log : logs) {
        const std::string name = from_fs_path(log.filename());
        const std::string path = from_fs_path(log);
        const long long highest = get_highest_split_number(everquest_dir, extract_unique_name(name));
        const std::uint64_t size = fs::file_size(log);
        logger().debug("Log file: {}, Size: {} bytes", path, size);
        if (size > limit) {
            logger().info("Splitting log file: {}, Size: {} bytes.", name, size);
            split_log_file(path, limit, highest + 1);
        } else {
            logger().info("Log file {} does not exceed max size of {} MB. No split required.", name, max_size_mb);
        }
    }
}

}  // namespace dorazo
