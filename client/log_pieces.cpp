// The naming transaction of a chat-log split (see log_pieces.h).
#include "client/log_pieces.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/files.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "client/log_split.h"
#include "client/log_splitter.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Blocks small enough to stay in the processor's cache between reading,
// checking and writing them.
constexpr std::size_t LOG_READ_BLOCK_SIZE = std::size_t{128} << 10;
constexpr std::size_t PIECE_WRITE_BUFFER_SIZE = std::size_t{128} << 10;
// Every this many bytes a piece's disk writes are started in the background.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
// Finished pieces wait this many deep for their sync, so that the disk
// writes one piece while the next is being cut (a sync right at a piece's
// end stopped the split for 70 ms per 100 MB piece); the bound keeps a log
// cut into one piece per line from holding a descriptor per line.
constexpr std::size_t UNSYNCED_PIECES = 8;
// A piece being written is named "." + log name + ".split-<pid>-<n>.part":
// hidden, neither a log nor a piece, and recognisable as the splitter's own.
constexpr std::string_view SPLIT_TEMPORARY_MARK = ".split-";
constexpr std::string_view SPLIT_TEMPORARY_END = ".part";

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

// Writes each piece to a temporary file beside the log, under a name of the
// splitter's own making that is neither a log nor a piece (see
// split_temporary_name). A finished piece is synced later, a few pieces on or
// at sync_all(), which the caller runs before the pieces are named.
// Temporary files not handed over by release() are removed on destruction.
class TemporaryPieceSink final : public PieceSink {
public:
    struct Piece {
        fs::path temporary;
        std::uint64_t counted_size = 0;
    };

    explicit TemporaryPieceSink(const fs::path& log) : directory_(log.parent_path()), log_name_(log.filename()) {
        buffer_.resize(PIECE_WRITE_BUFFER_SIZE);
    }
    ~TemporaryPieceSink() override {
        file_.reset();
        unsynced_files_.clear();
        for (const Piece& piece : pieces_) {
            remove_quietly(piece.temporary);
        }
    }
    TemporaryPieceSink(const TemporaryPieceSink&) = delete;
    TemporaryPieceSink& operator=(const TemporaryPieceSink&) = delete;

    void begin_piece() override {
        while (true) {
            const fs::path path =
                directory_ / to_fs_path(split_temporary_name(from_fs_path(log_name_), current_process_id(),
                                                             next_temporary_number()));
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
        file_->start_writeback();
        unsynced_files_.push_back(std::move(*file_));
        file_.reset();
        pieces_.back().counted_size = counted_size;
        if (unsynced_files_.size() > UNSYNCED_PIECES) {
            sync_oldest();
        }
    }

    // Every finished piece is on the disk when this returns.
    void sync_all() {
        while (!unsynced_files_.empty()) {
            sync_oldest();
        }
    }

    [[nodiscard]] const std::vector<Piece>& pieces() const { return pieces_; }
    // The temporary file of a piece now has its final name.
    void release(std::size_t index) { pieces_[index].temporary.clear(); }

private:
    void sync_oldest() {
        NewFile file = std::move(unsynced_files_.front());
        unsynced_files_.pop_front();
        file.sync_and_close();
    }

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
    std::deque<NewFile> unsynced_files_;  // finished pieces, oldest first, not yet synced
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
std::vector<fs::path> name_pieces(TemporaryPieceSink& sink, const fs::path& log, long long number) {
    const auto& pieces = sink.pieces();
    std::vector<fs::path> named;
    try {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            fs::path path = piece_file(log, number);
            while (!rename_without_replacing(pieces[i].temporary, path)) {
                logger().warn("{} already exists; the piece takes the next number.", from_fs_path(path));
                path = piece_file(log, ++number);
            }
            sink.release(i);
            named.push_back(std::move(path));
            ++number;
        }
    } catch (...) {
        remove_named_pieces(named);
        throw;
    }
    return named;
}

}  // namespace

fs::path piece_file(const fs::path& path, long long number) {
    const std::string extension = from_fs_path(path.extension());
    std::string stem = from_fs_path(path.stem());
    // Cut inside the file name only, never in the directory part.
    if (const std::size_t underscore = stem.rfind('_'); underscore != std::string::npos) {
        stem.resize(underscore);
    }
    return path.parent_path() / to_fs_path(fmt::format("{}_{:05}{}", stem, number, extension));
}

void split_log_file(const fs::path& log, std::uint64_t max_size, long long start_split_number,
                    const BeforeLogRemoval& before_removal) {
    const std::string log_path = from_fs_path(log);
    try {
        logger().info("Starting to split log file: {}.", log_path);
        InputFile input(log);
        // What is split is the log as it stands now. The client may go on
        // appending; then the log is kept whole and split on a later run.
        const FileState read = input.state();

        TemporaryPieceSink sink(log);
        std::vector<char> buffer(LOG_READ_BLOCK_SIZE);
        split_stream(input, read.size, host_platform(), max_size, sink, buffer);
        input.close();
        sink.sync_all();

        // The whole log has been read and is UTF-8: the pieces get their names.
        const std::vector<fs::path> named = name_pieces(sink, log, std::max(start_split_number, 1LL));

        if (before_removal) {
            before_removal(log);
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

std::string split_temporary_name(const std::string& log_name, unsigned long process, unsigned long counter) {
    return temporary_name("." + log_name, SPLIT_TEMPORARY_MARK, process, counter, SPLIT_TEMPORARY_END);
}

bool is_split_temporary_name(std::string_view name) {
    // "." <log name> ".split-" <digits> "-" <digits> ".part", nothing else.
    const std::optional<TemporaryName> parsed = parse_temporary_name(name, SPLIT_TEMPORARY_MARK, SPLIT_TEMPORARY_END);
    return parsed && parsed->stem.starts_with('.') && is_log_file_name(parsed->stem.substr(1));
}

}  // namespace dorazo
