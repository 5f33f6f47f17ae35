#pragma once
// File operations that must never leave a half-written file behind.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorazo {

// Removes the file (or empty folder) `path` if it is there, ignoring any
// failure: for clean-up after a failure that is already being reported.
void remove_quietly(const std::filesystem::path& path) noexcept;

// True when something has the name `path`; false also when the system cannot
// tell (no permission to look), where the caller then acts as if it were missing.
[[nodiscard]] bool exists_quietly(const std::filesystem::path& path) noexcept;

// Reads a whole file as bytes. Throws std::system_error on failure.
[[nodiscard]] std::string read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` to `path` through a temporary file beside it, flushed to
// disk, then renamed over it: the file holds either its old or its complete
// new content. Throws std::system_error on failure; the temporary is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` to `to`, replacing a file at `to`. A rename where the file
// system allows; across file systems a copy to a temporary name beside `to`
// followed by a rename over it and the deletion of `from`, so `to` is always
// either its old or its new content. Throws std::system_error on failure.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` over `to` with its content, permission bits and access and
// modification times (read before the copy touches the source). The copy is
// made complete beside `to` and renamed over it, so `to` is never half
// written. Throws std::system_error / std::filesystem::filesystem_error.
void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// The form every temporary of the program takes: "<stem><tag><pid>-<n><end>",
// so a later run can tell its own leftovers (and whose they are) from any
// other file. `tag` and `end` say which kind of temporary it is.
struct TemporaryName {
    std::string_view stem;  // what comes before the tag
    unsigned long process = 0;
};
[[nodiscard]] std::string temporary_name(std::string_view stem, std::string_view tag, unsigned long process,
                                         unsigned long counter, std::string_view end);
// The parts of a name temporary_name made with this tag and end, or nullopt
// for any other name (the two numbers must be decimal digits).
[[nodiscard]] std::optional<TemporaryName> parse_temporary_name(std::string_view name, std::string_view tag,
                                                                std::string_view end);

// A number no earlier call in this process returned: the <n> of the names.
// Any thread.
[[nodiscard]] unsigned long next_temporary_number();

// The name of an in-flight download, in the folder of in-flight downloads:
// TEMP_FILE_PREFIX + `file_name` + ".part" + `slot`. Each download worker has
// its own slot, so two downloads in flight at once never share a name, even
// when their paths end in the same file name. Players' staging folders may
// still hold such names from a run that did not finish.
[[nodiscard]] std::string temporary_download_name(std::string_view file_name, unsigned slot);
// True for a name temporary_download_name can produce: an unfinished,
// unverified download that must never be installed.
[[nodiscard]] bool is_temporary_download_name(std::string_view file_name);
// The slot in such a name, or nullopt for any other name.
[[nodiscard]] std::optional<unsigned> temporary_download_slot(std::string_view file_name);

// A name beside `target` for a temporary: "<name>.dorazo-<pid>-<n>.tmp",
// unique per process and call. The "dorazo-" tag and the process id let a
// later run tell its own leftovers from a player's files (see
// sweep_own_temporaries).
[[nodiscard]] std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// The process id in a name temporary_sibling made, or nullopt for any other name.
[[nodiscard]] std::optional<unsigned long> own_temporary_process(std::string_view file_name);

// Removes the temporaries that temporary_sibling made for another process (a
// patcher stopped part-way: a kill, a crash, a full disk) from `folder`, and
// from its subfolders when `recursive`. Never follows a link, never removes
// a folder or any other name, and never a temporary of this process, which
// another thread may still be writing. Each removal is logged; a folder that
// cannot be read is skipped. Returns the paths removed. Any thread.
std::vector<std::filesystem::path> sweep_own_temporaries(const std::filesystem::path& folder, bool recursive);

}  // namespace dorazo
