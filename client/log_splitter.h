#pragma once
// The chat-log splitter's algorithm: a log's bytes, read block by block, are
// checked as UTF-8 and cut into pieces between lines, with the platform's
// line ends. Where the bytes come from and where the pieces go is the
// caller's: the files on disk (log_pieces.cpp) or memory (split_log_text).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"

namespace dorazo {

// Where the splitter reads a log from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes at offset; fewer only at the end of the data.
    virtual std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) = 0;
};

// Where the splitter writes the pieces, one after another: begin_piece, any
// number of writes, end_piece with the piece's counted size.
class PieceSink {
public:
    virtual ~PieceSink() = default;
    virtual void begin_piece() = 0;
    virtual void write(std::string_view bytes) = 0;
    virtual void end_piece(std::uint64_t counted_size) = 0;
};

// Splits the first `extent` bytes of `source` into pieces below `max_size`
// counted bytes each (a line end counts one byte; a single longer line makes
// a piece of its own) and hands them to `sink` with `platform`'s line ends.
// `buffer` is the read block (two bytes at least). Throws
// std::runtime_error for bytes that are not UTF-8 (met before the end of the
// source: the sink may have pieces by then) or a source that ends early.
void split_stream(ByteSource& source, std::uint64_t extent, Platform platform, std::uint64_t max_size,
                  PieceSink& sink, std::vector<char>& buffer);

// One piece as it goes to disk on a platform, with its counted size.
struct LogPiece {
    std::string bytes;
    std::uint64_t counted_size = 0;
    friend bool operator==(const LogPiece&, const LogPiece&) = default;
};

// The pieces split_log_file writes for a log's bytes on a platform, computed
// in memory through the same streaming code (buffer_size is the read block).
// Throws std::runtime_error when the bytes are not UTF-8.
[[nodiscard]] std::vector<LogPiece> split_log_text(Platform platform, std::string_view log_bytes,
                                                   std::uint64_t max_size,
                                                   std::size_t buffer_size = std::size_t{128} << 10);

}  // namespace dorazo
