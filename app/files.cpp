/*
 * Implements the file helpers: quiet removal and existence checks, whole-file reads, atomic writes
 * and moves, and the naming of temporaries. Each temporary name carries the process id and a
 * per-process counter; temporary_name builds it and parse_temporary_name reads it back, so
 * sweep_own_temporaries can remove another run's leftovers while sparing this process's own.
 * write_file_atomically and move_replacing both stage content in a temporary_sibling of the
 * target, rename it over the target, and remove the temporary on failure.
 */
#include "app/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/platform.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Shared by all threads; fetch_add keeps each number distinct, starting at 0.
std::atomic<unsigned long> temporary_counter{0};

// "<name>" + TEMPORARY_TAG + "<pid>-<n>" + TEMPORARY_END
constexpr std::string_view TEMPORARY_TAG = ".dorazo-";
constexpr std::string_view TEMPORARY_END = ".tmp";
// TEMP_FILE_PREFIX + "<name>" + DOWNLOAD_END + "<slot>"
constexpr std::string_view DOWNLOAD_END = ".part";

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void remove_quietly(const fs::path& path) noexcept {
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool exists_quietly(const fs::path& path) noexcept {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // An ifstream need not set errno, so ENOENT is reported when it is zero.
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                fmt::format("cannot open {}", path.string()));
    }
    std::string bytes;
    const auto size = fs::file_size(path);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The size was taken before reading; if the file shrank meanwhile, the string is cut to the
    // bytes actually read. A short read is not an error; only a bad stream is.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        throw std::system_error(EIO, std::generic_category(), fmt::format("cannot read {}", path.string()));
    }
    return bytes;
}

std::string temporary_name(std::string_view stem, std::string_view tag, unsigned long process, unsigned long counter,
                           std::string_view end) {
    return fmt::format("{}{}{}-{}{}", stem, tag, process, counter, end);
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name, std::string_view tag, std::string_view end) {
    if (!name.ends_with(end)) {
        return std::nullopt;
    }
    name.remove_suffix(end.size());
    // Tracing "a.dat.dorazo-123-4.tmp" with tag ".dorazo-" and end ".tmp": the suffix goes, rfind
    // finds the last tag, numbers is "123-4", and the result is stem "a.dat" and process 123. The
    // counter part is only checked for digits, never converted.
    const std::size_t at = name.rfind(tag);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view numbers = name.substr(at + tag.size());
    const std::size_t dash = numbers.find('-');
    // Nine digits at most: every process id fits, and so does an unsigned long.
    if (dash == std::string_view::npos || !all_digits(numbers.substr(0, dash)) ||
        !all_digits(numbers.substr(dash + 1)) || dash > 9) {
        return std::nullopt;
    }
    return TemporaryName{name.substr(0, at), std::stoul(std::string(numbers.substr(0, dash)))};
}

unsigned long next_temporary_number() { return temporary_counter.fetch_add(1); }

std::string temporary_download_name(std::string_view file_name, unsigned slot) {
    return fmt::format("{}{}{}{}", TEMP_FILE_PREFIX, file_name, DOWNLOAD_END, slot);
}

std::optional<unsigned> temporary_download_slot(std::string_view file_name) {
    const std::size_t end = file_name.rfind(DOWNLOAD_END);
    if (!file_name.starts_with(TEMP_FILE_PREFIX) || end == std::string_view::npos ||
        end <= TEMP_FILE_PREFIX.size()) {
        return std::nullopt;
    }
    const std::string_view digits = file_name.substr(end + DOWNLOAD_END.size());
    unsigned slot = 0;
    if (!all_digits(digits) ||
        std::from_chars(digits.data(), digits.data() + digits.size(), slot).ec != std::errc()) {
        return std::nullopt;
    }
    return slot;
}

bool is_temporary_download_name(std::string_view file_name) { return temporary_download_slot(file_name).has_value(); }

fs::path temporary_sibling(const fs::path& target) {
    fs::path name = target.filename();  // kept as a path: any name the system allows stays as it is
    // With an empty stem, temporary_name yields only the tag, numbers and end, which are appended
    // to the file name.
    name += temporary_name("", TEMPORARY_TAG, current_process_id(), next_temporary_number(), TEMPORARY_END);
    return target.parent_path() / name;
}

std::optional<unsigned long> own_temporary_process(std::string_view file_name) {
    const std::optional<TemporaryName> parsed = parse_temporary_name(file_name, TEMPORARY_TAG, TEMPORARY_END);
    // A temporary always carries the name of the file it stands for.
    if (!parsed || parsed->stem.empty()) {
        // So a bare ".dorazo-5-1.tmp" names no file and is left alone.
        return std::nullopt;
    }
    return parsed->process;
}

std::vector<fs::path> sweep_own_temporaries(const fs::path& folder, bool recursive) {
    std::vector<fs::path> removed;
    const unsigned long this_process = current_process_id();
    const auto sweep_entry = [&](const fs::directory_entry& entry) {
        std::error_code error;
        // A link is removed as a link or not at all; a folder is never a temporary.
        if (fs::is_directory(entry.symlink_status(error))) {
            return;
        }
        const std::optional<unsigned long> owner = own_temporary_process(from_fs_path(entry.path().filename()));
        // Only names parse_temporary_name accepts, with a non-empty stem and another process's id,
        // go on to removal.
        if (!owner || *owner == this_process) {
            return;
        }
        // remove returns false without an error when the file vanished after being listed; that
        // case is neither logged nor recorded.
        if (fs::remove(entry.path(), error)) {
            logger().info("Removed {}, a temporary file left by an earlier run.", from_fs_path(entry.path()));
            removed.push_back(entry.path());
        } else if (error) {
            logger().warn("Could not remove the leftover temporary file {}: {}", from_fs_path(entry.path()),
                             error.message());
        }
    };
    std::error_code error;
    if (recursive) {
        // Links to folders are not followed: the sweep stays inside `folder`.
        fs::recursive_directory_iterator items(folder, fs::directory_options::skip_permission_denied, error);
        // The first error, whether from opening the folder or from a step of the walk, ends the
        // sweep, which returns what it removed until then. skip_permission_denied lets an
        // unreadable subfolder be passed over instead.
        for (const fs::recursive_directory_iterator end; !error && items != end; items.increment(error)) {
            sweep_entry(*items);
        }
    } else {
        fs::directory_iterator items(folder, fs::directory_options::skip_permission_denied, error);
        for (const fs::directory_iterator end; !error && items != end; items.increment(error)) {
            sweep_entry(*items);
        }
    }
    return removed;
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path temporary = temporary_sibling(path);
    try {
        write_synced_file(temporary, bytes, path);
        // A false return from rename_replacing is reported as a cross-device refusal.
        if (!rename_replacing(temporary, path)) {
            // A sibling lies on the same file system; nothing else answers this.
            throw std::system_error(std::make_error_code(std::errc::cross_device_link),
                                    fmt::format("cannot replace {}", path.string()));
        }
    } catch (...) {
        // Any failure, of the write or of the rename, removes the temporary before the exception
        // goes on.
        remove_quietly(temporary);
        throw;
    }
}

void move_replacing(const fs::path& from, const fs::path& to) {
    // A read-only target (a client copied from a disc is read-only
    // throughout) loses that attribute, and no other file does; should the
    // move fail, it gets it back.
    const std::optional<std::uint32_t> attributes = allow_replacing(to);
    try {
        if (rename_replacing(from, to)) {
            return;
        }
    } catch (...) {
        if (attributes) {
            restore_attributes(to, *attributes);
        }
        throw;
    }
    // Another file system: copy beside the target, then rename over it.
    const fs::path temporary = temporary_sibling(to);
    try {
        fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
        fs::rename(temporary, to);
    } catch (...) {
        remove_quietly(temporary);
        if (attributes) {
            restore_attributes(to, *attributes);
        }
        throw;
    }
    // The source is deleted only after the target holds the whole copy; a failure before this line
    // leaves it in place.
    fs::remove(from);
}

}  // namespace dorazo
