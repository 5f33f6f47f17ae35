#pragma once
// The engine's file operations that the standard library does not offer, on
// the system's own calls: native_file_posix.cpp and native_file_win32.cpp
// implement this header and the build picks one. Failures throw
// std::system_error whose text names the path; destructors close without
// reporting. Any thread; an object is used by one thread at a time.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorazo {

// The id of the running process.
[[nodiscard]] unsigned long current_process_id();

// Throws std::system_error for the system's last error (errno, or
// GetLastError on Windows) with `what` as its text.
[[noreturn]] void throw_last_error(const std::string& what);

// What identifies a file's content as it was read: the file itself, its size
// and its modification time (in the system's own unit).
struct FileState {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::int64_t modified = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

// A file opened for reading at any offset, while others may still append to
// it or delete it.
class FileReader {
public:
    // Opens `path` for reading, sequential access hinted. Throws when it cannot.
    explicit FileReader(const std::filesystem::path& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Reads up to n bytes at offset; 0 only at the end of the file.
    [[nodiscard]] std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n);
    // The file's identity, size and modification time now.
    [[nodiscard]] FileState state() const;
    // Closes the file; further reads are not allowed. Never throws.
    void close() noexcept;

private:
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// Who may read a new file: the usual (everyone, as the umask allows), or its
// owner only (on POSIX mode 0600 from the call that creates it; on Windows
// the folder's inherited permissions).
enum class NewFileAccess { usual, owner_only };

// A new file created exclusively: never an existing one.
class NewFile {
public:
    // Creates `path`; nullopt when anything already has that name, a link
    // included (never followed, not even one that leads nowhere).
    [[nodiscard]] static std::optional<NewFile> create_exclusive(const std::filesystem::path& path,
                                                                 NewFileAccess access = NewFileAccess::usual);
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Writes all the bytes, at the end of what was written.
    void write_all(std::string_view bytes);
    // Asks the system to start writing the bytes written so far to the disk in
    // the background, so that sync_and_close has little left to wait for
    // (nothing where the system has no such request).
    void start_writeback();
    // On the disk and closed when this returns: only then may the source of
    // the bytes go.
    void sync_and_close();

private:
    NewFile(std::filesystem::path path, std::intptr_t handle);
    std::filesystem::path path_;
    std::intptr_t handle_;
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0;  // background write-back requested up to here
};

// Writes `bytes` to `temporary` (created, or emptied when it exists) and puts
// them on the disk; the file takes the permission bits of `keep_mode_of` when
// that exists. Throws with the temporary's path.
void write_synced_file(const std::filesystem::path& temporary, std::string_view bytes,
                       const std::filesystem::path& keep_mode_of);

// Renames `from` to `to`, replacing a file there, written through to the disk
// where the system offers it. False when they lie on different file systems;
// throws on any other failure.
[[nodiscard]] bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames without ever replacing: false when `to` already exists.
[[nodiscard]] bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

enum class RemovalResult { deleted, changed, gone };

// Deletes `path` only while it is still the file in the state `expected`:
// changed when it is not, gone when nothing has that name. Throws when an
// unchanged file cannot be deleted.
[[nodiscard]] RemovalResult remove_if_unchanged(const std::filesystem::path& path, const FileState& expected);

// A file's access and modification times, in the system's own units.
struct FileTimes {
    std::int64_t access_whole = 0;
    std::int64_t access_fraction = 0;
    std::int64_t modification_whole = 0;
    std::int64_t modification_fraction = 0;
};
[[nodiscard]] FileTimes read_file_times(const std::filesystem::path& path);
void write_file_times(const std::filesystem::path& path, const FileTimes& times);

// Throws std::system_error ("cannot open <path> for writing") when `path` is
// an existing file marked read-only; nothing for a missing file or a folder.
void refuse_read_only_file(const std::filesystem::path& path);

// Lets a rename replace the file `path`, which Windows refuses for a
// read-only file: clears that file's read-only attribute, and no other's.
// Returns the attributes to set back should the replacement fail; nullopt
// when nothing changed (no such file, not read-only, and always on POSIX,
// where a rename replaces any file). Throws when the attribute cannot be cleared.
[[nodiscard]] std::optional<std::uint32_t> allow_replacing(const std::filesystem::path& path);
// Sets back the attributes allow_replacing returned. Never throws.
void restore_attributes(const std::filesystem::path& path, std::uint32_t attributes) noexcept;

// True when another program holds `path` open so that it can be neither
// replaced nor deleted (on Windows, without sharing its deletion: the
// running game, a virus scanner); false for a file that is free, missing,
// or refused for another reason, and always on POSIX.
[[nodiscard]] bool held_by_another_program(const std::filesystem::path& path);

// Opens `path` for writing in binary, truncated, not inherited by programs
// started later; nullptr with errno set on failure.
[[nodiscard]] std::FILE* open_for_writing(const std::filesystem::path& path);
// The same, but keeping what the file holds and writing after its end (the
// file is created when missing).
[[nodiscard]] std::FILE* open_for_appending(const std::filesystem::path& path);

// The path of an existing file or folder with every link resolved, or
// nullopt when the system cannot tell; the rest of `absolute` (the part that
// does not exist) appended as written.
[[nodiscard]] std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& absolute);

// The whole of the regular file `path`, which may hold at most `limit`
// bytes. Opened without waiting, so that a FIFO or a device put in the file's
// place never holds the reader, and refused unless it is a regular file.
// Throws std::system_error or std::runtime_error naming the path.
[[nodiscard]] std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// The local calendar time of `when`.
[[nodiscard]] std::tm local_time(std::time_t when);

}  // namespace dorazo
