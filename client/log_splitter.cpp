// The chat-log splitter's algorithm, shared by the files on disk and the
// in-memory form.
#include "client/log_splitter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "client/utf8.h"

namespace dorazo {

namespace {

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
        write_queued_output();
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
    void validate_on_first_read(std::uint64_t offset, const char* bytes, std::size_t n) {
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
        write_queued_output();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, extent_ - offset));
        window_length_ = 0;
        read_exactly(offset, buffer_, n);
        window_offset_ = offset;
        window_length_ = n;
        validate_on_first_read(offset, buffer_, n);
        // Lines ending in a bare LF are copied as they are where that is the
        // platform's line end: then the block's lines can go as one span.
        block_copies_in_spans_ = line_end_ == "\n" && std::memchr(buffer_, '\r', n) == nullptr;
    }

    // The length of the block's whole lines from `start` on when they all fit
    // in the current piece (or a new one) below the limit, so that no piece
    // ends among them; 0 when the lines must be taken one by one.
    std::size_t whole_lines_below_limit(const char* start, std::size_t available) {
        if (!block_copies_in_spans_) {
            return 0;
        }
        const char* last = last_line_feed(start, available);
        if (last == nullptr) {
            return 0;
        }
        const std::size_t span = static_cast<std::size_t>(last - start) + 1;
        if ((piece_open_ ? piece_counted_ : 0) + span >= max_size_) {
            block_copies_in_spans_ = false;  // this block holds a piece's end: line by line up to its end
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
        queue_output(start, span);
        piece_counted_ += span;
    }

    char peek(std::uint64_t offset) {
        char c = 0;
        read_exactly(offset, &c, 1);
        validate_on_first_read(offset, &c, 1);
        return c;
    }

    // Closes the current piece before a line that would bring it to the
    // limit, and opens a piece when none is open. A piece is never empty.
    void start_line(std::uint64_t counted) {
        if (piece_open_ && piece_counted_ + counted >= max_size_) {
            write_queued_output();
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
            queue_output(content, length);
        } else if (terminator_in_window && terminator == line_end_.size() && content[length] == line_end_[0] &&
                   (terminator == 1 || content[length + 1] == line_end_[1])) {
            queue_output(content, length + terminator);
        } else {
            queue_output(content, length);
            write_queued_output();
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
        write_queued_output();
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

    // Queues bytes for the sink; bytes that continue the queued span in the
    // read buffer only lengthen it, so contiguous output goes in one write.
    void queue_output(const char* bytes, std::size_t n) {
        if (pending_ != nullptr && bytes == pending_ + pending_length_) {
            pending_length_ += n;
            return;
        }
        write_queued_output();
        pending_ = bytes;
        pending_length_ = n;
    }

    // Hands the queued span to the sink (before the buffer is read into again).
    void write_queued_output() {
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
    bool block_copies_in_spans_ = false;
    std::uint64_t validated_ = 0;
    Utf8Validator validator_;
    bool piece_open_ = false;
    std::uint64_t piece_counted_ = 0;
    const char* pending_ = nullptr;  // the queued span, inside the read buffer
    std::size_t pending_length_ = 0;
};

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

}  // namespace

void split_stream(ByteSource& source, std::uint64_t extent, Platform platform, std::uint64_t max_size,
                  PieceSink& sink, std::vector<char>& buffer) {
    Splitter(source, extent, platform, max_size, sink, buffer).run();
}

std::vector<LogPiece> split_log_text(Platform platform, std::string_view log_bytes, std::uint64_t max_size,
                                     std::size_t buffer_size) {
    StringSource source(log_bytes);
    MemorySink sink;
    std::vector<char> buffer(std::max<std::size_t>(buffer_size, 2));
    split_stream(source, log_bytes.size(), platform, max_size, sink, buffer);
    return std::move(sink.pieces);
}

}  // namespace dorazo
