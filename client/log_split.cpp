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
#include "app/native_file.h"
#include "client/utf8.h"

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

    // A block's last line feed lies within a line's length of its end.
    static const char* last_line_feed(const char* start, std::size_t n) {
        const std::size_t found = std::string_view(start, n).rfind('\n');
        return found == std::string_view::npos ? nullptr : start + found;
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

// The log, read at any offset while the client may still append to it.
class InputFile final : public ByteSource {
public:
    explicit InputFile(const fs::path& path) : file_(path) {}
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) override {
        return file_.read_at(offset, buffer, n);
    }
    [[nodiscard]] FileState state() const { return file_.state(); }
    void close() { file_.close(); }

private:
    FileReader file_;
};

std::atomic<unsigned long> temporary_counter{0};

std::mutex hook_mutex;
std::function<void(const std::string&)> before_removal_hook;  // guarded by hook_mutex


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
        while (true) {
            const fs::path path =
                directory_ / to_fs_path(split_temporary_name(from_fs_path(log_name_), current_process_id(),
                                                             temporary_counter.fetch_add(1)));
            if (std::optional<NewFile> created = NewFile::create_exclusive(path)) {
                file_.emplace(std::move(*created));
                pieces_.push_back({path, 0});
                unsynced_ = 0;
                return;
            }
        }
    }

    void write(std::string_view bytes) override {
        if (used_ + bytes.size() > buffer_.size()) {
            flush();
        }
        if (bytes.size() >= buffer_.size() / 2) {
            write_through(bytes);  // large spans go straight from the read buffer
            return;
        }
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }

    void end_piece(std::uint64_t counted_size) override {
        flush();
        file_->sync_and_close();
        file_.reset();
        pieces_.back().counted_size = counted_size;
    }

    [[nodiscard]] const std::vector<Piece>& pieces() const { return pieces_; }
    // The temporary file of a piece now has its final name.
    void release(std::size_t index) { pieces_[index].temporary.clear(); }

private:
    void flush() {
        if (used_ > 0) {
            write_through(std::string_view(buffer_.data(), used_));
            used_ = 0;
        }
    }

    void write_through(std::string_view bytes) {
        file_->write_all(bytes);
        // Start the disk writes now, in the background, so that the flush at
        // the piece's end has little left to wait for.
        unsynced_ += bytes.size();
        if (unsynced_ >= WRITEBACK_STEP) {
            file_->start_writeback();
            unsynced_ = 0;
        }
    }

    fs::path directory_;
    fs::path log_name_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::optional<NewFile> file_;
    std::uint64_t unsynced_ = 0;  // written since the last write-back request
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
        const FileState read = input.state();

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
        RemovalResult removal = RemovalResult::changed;
        try {
            // The log is never renamed or rewritten: a client may be writing to it.
            removal = remove_if_unchanged(log, read);
        } catch (...) {
            // The log stays whole, so its pieces go again: the next run
            // splits it afresh and no line is there twice.
            remove_named_pieces(named);
            throw;
        }
        if (removal == RemovalResult::changed) {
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
        if (removal == RemovalResult::gone) {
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
