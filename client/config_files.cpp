/*
 * Writes the two client files a patch run manages: eqhost.txt, built whole from the use_eqemu
 * setting, and eqclient.ini, created from its default when missing, then read, checked as
 * decodable and rewritten with every Sound= line set. Both configure functions catch any
 * exception, log it, and return the logged text; an empty optional means success. Every write goes
 * through replace_file, which refuses a read-only target, writes beside the file and renames it
 * over, then puts back the old file's permission bits.
 */
#include "client/config_files.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/resources.h"
#include "app/settings.h"
#include "client/system_encoding.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// White space as the stripping of a line sees it.
bool is_blank(char c) {
    // Besides the usual spaces and control line ends, the four separator characters 0x1C to 0x1F
    // also count as blank.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= '\x1c' && c <= '\x1f');
}

// Only leading blanks are skipped and the match is case-sensitive, so "sound=TRUE" or "Sound
// =TRUE" is not a Sound line and a new one gets appended.
bool is_sound_line(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && is_blank(line[start])) {
        ++start;
    }
    return line.substr(start).starts_with("Sound=");
}

// The platform's default text encoding: the ANSI code page on Windows, UTF-8
// elsewhere. Throws when the bytes do not decode.
void check_decodable(std::string_view raw) {
    if (auto error = system_encoding_error(raw)) {
        throw std::runtime_error("the file cannot be decoded " + *error);
    }
}

// Replaces a file's content through a sibling and a rename, as a write in
// place would: a read-only file is refused and the file keeps its mode.
void replace_file(const fs::path& path, std::string_view bytes) {
    std::error_code status_error;
    const fs::file_status before = fs::status(path, status_error);
    // A missing file or a failed status both leave existed false, so no mode is restored
    // afterwards.
    const bool existed = !status_error && fs::exists(before);
    // Asked before writing, since a rename would replace a read-only file without complaint.
    refuse_read_only_target(path);
    write_file_atomically(path, bytes);
    if (existed) {
        std::error_code ignored;  // the content is in place; the mode is a courtesy
        // The new file would otherwise keep the permissions write_file_atomically gave it, not the
        // ones the player had.
        fs::permissions(path, before.permissions(), fs::perm_options::replace, ignored);
    }
}

}  // namespace

void refuse_read_only_target(const fs::path& path) {
    try {
        refuse_read_only_file(path);
    } catch (const std::system_error& error) {
        // The system's "Access denied" says neither why nor what to do.
        logger().debug("{}: {}", from_fs_path(path), error.what());
        // The system's wording goes only to the debug log; the caller sees the platform's how-to
        // text.
        throw std::runtime_error(read_only_explanation(host_platform(), from_fs_path(path)));
    }
}

std::string read_only_explanation(Platform platform, std::string_view path) {
    if (platform == Platform::Windows) {
        return fmt::format(
            "{} is read-only: clear \"Read-only\" in the file's Properties (right-click it in "
            "Explorer) and patch again",
            path);
    }
    return fmt::format("{} is read-only: make it writable (chmod u+w '{}') and patch again", path, path);
}

std::string eqhost_file_bytes(Platform platform, const nlohmann::ordered_json& use_eqemu) {
    const std::string_view endpoint =
        setting_equals(use_eqemu, 1) ? DEFAULT_EQEMU_LOGIN_HOST : DEFAULT_DORAZO_LOGIN_HOST;
    return text_to_disk(platform, "[LoginServer]\nHost=" + std::string(endpoint));
}

std::string default_eqclient_file_bytes(Platform platform) {
    return text_to_disk(platform, EqClientDefaults::DEFAULT_CONTENT);
}

SoundRewrite eqclient_with_sound(Platform platform, std::string_view raw, std::string_view value) {
    const std::string text = text_from_disk(raw);
    const std::string sound_line = "Sound=" + std::string(value) + "\n";
    SoundRewrite result;
    std::string rewritten;
    rewritten.reserve(text.size() + sound_line.size() + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        // Each line keeps its '\n'; a last line without one runs to the end, so "A\nSound=0"
        // splits into "A\n" and "Sound=0".
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (is_sound_line(line)) {
            // The replacement always ends in '\n': "A\nSound=0" becomes "A\nSound=TRUE\n".
            rewritten += sound_line;
            ++result.replaced_lines;
        } else {
            rewritten += line;
        }
        start = end;
    }
    if (result.replaced_lines == 0) {
        // Keeps the appended line separate: "A" becomes "A\nSound=FALSE\n"; an empty file becomes
        // just the Sound line.
        if (!text.empty() && text.back() != '\n') {
            rewritten += '\n';
        }
        rewritten += sound_line;
        result.appended = true;
    }
    // The rewrite is built in '\n' line ends and only here converted to the platform's.
    result.bytes = text_to_disk(platform, rewritten);
    return result;
}

std::optional<std::string> configure_eqhost(const fs::path& eqhost_file, const nlohmann::ordered_json& use_eqemu) {
    try {
        // Built before the first log record, so a failure here logs only the failure line.
        const std::string bytes = eqhost_file_bytes(host_platform(), use_eqemu);
        logger().info("Starting to configure eqhost.txt");
        std::string one_line = text_from_disk(bytes);
        // Only the logged copy is flattened; the written bytes keep their line end.
        std::replace(one_line.begin(), one_line.end(), '\n', ' ');
        logger().debug("eqhost.txt configuration: {}", one_line);
        replace_file(eqhost_file, bytes);
        logger().info("Configured eqhost.txt successfully.");
    } catch (const std::exception& error) {
        std::string failure = fmt::format("Failed to configure eqhost.txt: {}", error.what());
        logger().error("{}", failure);
        return failure;
    }
    return std::nullopt;
}

std::optional<std::string> configure_eqclient(const fs::path& path, const nlohmann::ordered_json& enable_sound) {
    try {
        logger().info("Starting to configure eqclient.ini");
        const fs::path directory = path.parent_path();
        // A bare file name has an empty parent, and nothing is created.
        if (!directory.empty() && !fs::exists(directory)) {
            logger().info("Directory {} does not exist, creating it.", from_fs_path(directory));
            fs::create_directories(directory);
        }
        if (!fs::exists(path)) {
            logger().info("eqclient.ini not found, creating with default content.");
            // A freshly created file is read back below, so the default content also gets its
            // Sound line set.
            write_file_atomically(path, default_eqclient_file_bytes(host_platform()));
            logger().info("Created eqclient.ini with default content.");
        } else {
            logger().info("eqclient.ini already exists.");
        }

        const std::string_view value = setting_equals(enable_sound, 1) ? SOUND_TRUE : SOUND_FALSE;
        logger().debug("Setting sound in eqclient.ini to: {}", value);

        // Read and check the whole file before anything is written: an
        // unreadable or undecodable file stays exactly as it is.
        const std::string raw = read_file_bytes(path);
        check_decodable(raw);
        const SoundRewrite rewrite = eqclient_with_sound(host_platform(), raw, value);

        // Beside the file, then renamed over it: a full disk leaves the old file.
        replace_file(path, rewrite.bytes);
        // One record per replaced line: a file with two Sound= lines logs the update twice.
        for (int i = 0; i < rewrite.replaced_lines; ++i) {
            logger().info("Updated Sound setting in eqclient.ini.");
        }
        if (rewrite.appended) {
            logger().info("Added Sound setting to eqclient.ini.");
        }
    } catch (const std::exception& error) {
        std::string failure = fmt::format("Failed to configure eqclient.ini: {}", error.what());
        logger().error("{}", failure);
        return failure;
    }
    return std::nullopt;
}

}  // namespace dorazo
