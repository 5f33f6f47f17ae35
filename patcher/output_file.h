#pragma once
// A file written from a stream of small pieces through a large, caller-owned
// buffer, so that writing 4096-byte pieces costs one system call per buffer
// rather than one per piece.

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

namespace dorazo {

class OutputFile {
public:
    enum class Start { empty, after_the_end };
    // Creates or truncates `path` (or, Start::after_the_end, keeps its bytes
    // and writes after them). `buffer` becomes the stream's buffer and must
    // outlive the file; reusing it across files avoids touching fresh memory
    // for every download. Throws std::system_error.
    OutputFile(const std::filesystem::path& path, std::vector<char>& buffer, Start start = Start::empty);
    // Closes without reporting errors; call close() to learn of them.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Throws std::system_error.
    void write(std::string_view bytes);
    // Flushes and closes; a failed flush (a full disk) throws std::system_error.
    void close();

private:
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace dorazo
