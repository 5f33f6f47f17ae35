#include "client/archive.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/bounded_fetch.h"
#include "app/constants.h"
#include "app/csv.h"
#include "app/endpoints.h"
#include "app/files.h"
#include "app/http_client.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "app/sha256.h"
#include "app/signature.h"
#include "app/text.h"
#include "client/utf8.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {


struct MediaType {
    std::string type;                    // lower case, "" when absent
    std::optional<std::string> charset;  // lower case
};

MediaType parse_media_type(std::string_view header) {
    MediaType media;
    std::size_t semicolon = header.find(';');
    media.type = ascii_lower(trim_blanks(header.substr(0, semicolon)));
    while (semicolon != std::string_view::npos) {
        const std::size_t start = semicolon + 1;
        semicolon = header.find(';', start);
        const std::string_view parameter = header.substr(start, semicolon == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : semicolon - start);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || ascii_lower(trim_blanks(parameter.substr(0, equals))) != "charset") {
            continue;
        }
        std::string_view value = trim_blanks(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        media.charset = ascii_lower(value);
    }
    return media;
}

void append_code_point(std::string& out, unsigned code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Windows-1252 at 0x80..0x9F; 0 where the code page defines no character.
constexpr unsigned WINDOWS_1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

enum class Charset { utf8, latin1, ascii, windows1252 };

std::optional<Charset> charset_named(const std::string& name) {
    if (name == "utf-8" || name == "utf8") {
        return Charset::utf8;
    }
    if (name == "iso-8859-1" || name == "iso8859-1" || name == "latin-1" || name == "latin1" || name == "l1" ||
        name == "iso_8859-1") {
        return Charset::latin1;
    }
    if (name == "us-ascii" || name == "ascii") {
        return Charset::ascii;
    }
    if (name == "windows-1252" || name == "cp1252") {
        return Charset::windows1252;
    }
    return std::nullopt;
}

std::string decode(std::string_view body, Charset charset, const std::string& name) {
    std::string text;
    text.reserve(body.size() + body.size() / 8);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto byte = static_cast<unsigned char>(body[i]);
        if (byte < 0x80) {
            text += static_cast<char>(byte);
            continue;
        }
        unsigned code_point = byte;
        if (charset == Charset::ascii ||
            (charset == Charset::windows1252 && byte < 0xA0 && WINDOWS_1252_HIGH[byte - 0x80] == 0)) {
            throw std::runtime_error(
                fmt::format("the retired-file list is not valid {}: byte 0x{:02X} at offset {}", name, byte, i));
        }
        if (charset == Charset::windows1252 && byte < 0xA0) {
            code_point = WINDOWS_1252_HIGH[byte - 0x80];
        }
        append_code_point(text, code_point);
    }
    return text;
}

}  // namespace

std::string decode_list_body(std::string_view body, std::string_view content_type) {
    // The server's lists are written as UTF-8; many servers name no
    // character set for them, or a default of their own. Bytes that are
    // valid UTF-8 are read as UTF-8 whatever the header says; the declared
    // character set decides only for bytes that are not.
    if (is_valid_utf8(body)) {
        return std::string(body);
    }
    const MediaType media = parse_media_type(content_type);
    std::string name;
    if (media.charset) {
        name = *media.charset;
    } else if (media.type.starts_with("text/")) {
        name = "iso-8859-1";  // the default of a text type that names no character set
    } else {
        // Not a text type and no character set: the server's lists are UTF-8.
        logger().debug("The retired-file list declares no character set ({}); reading it as UTF-8.",
                       content_type.empty() ? "no media type" : std::string(content_type));
        name = "utf-8";
    }
    std::optional<Charset> charset = charset_named(name);
    if (!charset) {
        logger().warn("The retired-file list declares the unknown character set {}; reading it as UTF-8.", name);
        charset = Charset::utf8;
        name = "utf-8";
    }
    if (*charset == Charset::utf8) {
        if (auto error = utf8_error(body)) {
            throw std::runtime_error("the retired-file list is not valid UTF-8: " + *error);
        }
        return std::string(body);
    }
    return decode(body, *charset, name);
}

std::vector<std::string> parse_retired_list(std::string_view text) {
    // A quoted field that runs past a line end continues on the next line,
    // the line end itself dropped.
    const std::vector<CsvRecord> records = parse_csv(text, CsvOptions{false});
    std::vector<std::string> entries;
    entries.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].empty()) {
            throw std::runtime_error(
                fmt::format("the retired-file list is malformed: record {} is an empty line", i + 1));
        }
        entries.push_back(records[i].front());
    }
    return entries;
}

namespace {

// A run's list request may take, beyond connecting and its bound at the
// minimum speed, this long besides.
constexpr std::chrono::seconds RETIRED_LIST_SLACK{30};

// The list's entries from `arc_url`, or nullopt with `error` set when the
// server did not deliver it. A refused list (longer than it may be, or, with
// `expected`, not the one the release statement names) and a malformed one
// throw: the server delivered a list that is not taken.
std::optional<std::vector<std::string>> fetch_retired_list_from(const std::string& arc_url,
                                                                const std::optional<ReleasedFile>& expected,
                                                                const ListRequests& requests, bool another_source,
                                                                std::string& error) {
    HttpResponse response;
    try {
        const std::uint64_t limit = expected ? expected->size : MAX_RETIRED_LIST_SIZE;
        HttpRequestOptions options = requests.options;
        bound_list_request(options, limit, RETIRED_LIST_SLACK);
        // The list changes at the same address with every publish.
        const std::string address = list_request(arc_url, options);
        HttpClient client;
        response = request_patiently(requests, "retired-file list", arc_url, another_source,
                                     [&] { return get_bounded(client, address, limit, options); });
    } catch (const BodyTooLarge& too_large) {
        if (expected) {
            throw std::runtime_error(fmt::format(
                "the retired-file list {} is not the one the release statement names (it is longer than {} bytes)",
                arc_url, expected->size));
        }
        throw std::runtime_error(fmt::format("the retired-file list is refused: {}", too_large.what()));
    } catch (const std::exception& failure) {
        error = failure.what();
        return std::nullopt;
    }
    if (expected) {
        if (released_file_of(response.body) != *expected) {
            throw std::runtime_error(fmt::format(
                "the retired-file list {} is not the one the release statement names (SHA-256 {} and {} bytes "
                "where it names {} and {} bytes)",
                arc_url, sha256_hex(response.body), response.body.size(), expected->sha256, expected->size));
        }
        return parse_retired_list(decode_list_body(response.body, "text/csv; charset=utf-8"));
    }
    return parse_retired_list(decode_list_body(response.body, response.content_type));
}

}  // namespace

const ListRequests& standalone_retired_list_requests() {
    static const ListRequests requests = [] {
        ListRequests standalone;
        standalone.options.connect_timeout = std::chrono::seconds(10);
        standalone.options.read_timeout = std::chrono::seconds(30);
        standalone.options.total_timeout = std::chrono::seconds(30);
        standalone.patience = RequestPatience{
            std::make_shared<RetryPolicy>(std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                                                 std::chrono::seconds(2),
                                                                                 std::chrono::seconds(4)},
                                          std::chrono::seconds(30)),
            [](std::chrono::milliseconds pause) {
                std::this_thread::sleep_for(pause);
                return true;
            }};
        return standalone;
    }();
    return requests;
}

std::vector<std::string> load_files_to_archive_from_csv(const std::vector<std::string>& arc_urls,
                                                        const std::optional<ReleasedFile>& expected,
                                                        const ListRequests& requests) {
    // A mirror that serves no list, or one that is refused, leaves the list
    // to the next. Only when none serves one: a refused list fails the run
    // before any entry is acted on; without any list, nothing is renamed.
    std::optional<std::runtime_error> refused;
    for (std::size_t i = 0; i < arc_urls.size(); ++i) {
        const bool another_follows = i + 1 < arc_urls.size();
        std::string error;
        try {
            if (std::optional<std::vector<std::string>> entries =
                    fetch_retired_list_from(arc_urls[i], expected, requests, another_follows, error)) {
                return std::move(*entries);
            }
        } catch (const std::runtime_error& refusal) {
            if (another_follows) {
                const std::string& address = arc_urls[i];
                logger().warn("Mirror {} set aside for the rest of the run: {}",
                              address.substr(0, address.rfind('/') + 1), refusal.what());
            }
            refused = refusal;
            continue;
        }
        if (requests.options.stop_requested && requests.options.stop_requested()) {
            logger().info("The retired-file list was not fetched: the run was cancelled.");
            return {};
        }
        if (another_follows) {
            logger().warn("Error fetching the CSV: {}; trying the next mirror.", error);
        } else {
            logger().error("Error fetching the CSV: {}", error);
        }
    }
    if (refused) {
        throw *refused;
    }
    return {};
}

std::vector<std::string> load_files_to_archive_from_csv(const std::string& arc_url,
                                                        const std::optional<ReleasedFile>& expected) {
    return load_files_to_archive_from_csv(std::vector<std::string>{arc_url}, expected);
}

namespace {

// Moves the item to its archive name. A file there is replaced; a directory
// there is an earlier archive of a directory and is never merged or removed.
void move_to_archive(const fs::path& item, const fs::path& archive) {
    std::error_code error;
    const fs::file_status target = fs::symlink_status(archive, error);
    if (fs::is_directory(target)) {
        throw std::runtime_error(from_fs_path(archive) + " already exists as a directory");
    }
    if (fs::exists(target) && fs::is_directory(fs::symlink_status(item))) {
        // A directory cannot be renamed over a file: set the old archive file
        // aside first and put it back if the move fails.
        const fs::path aside = temporary_sibling(archive);
        fs::rename(archive, aside);
        try {
            move_replacing(item, archive);
        } catch (...) {
            std::error_code ignored;
            fs::rename(aside, archive, ignored);
            throw;
        }
        fs::remove(aside, error);
        return;
    }
    move_replacing(item, archive);
}

// An item of the game directory as the running system's file system tells
// names apart: its path below the directory, with the case of letters ignored
// on Windows.
std::string item_key(const fs::path& game_dir, const fs::path& item) {
    const std::string relative = from_fs_path(item.lexically_relative(game_dir));
    return host_platform() == Platform::Windows ? ascii_upper(relative) : relative;
}

// The items the current file list (the local copy this run fetched into
// `config_dir`) holds, as item_key of the paths they name below
// `game_dir`. An unreadable list protects nothing but the game itself;
// a row no file can be named by protects nothing.
std::set<std::string> listed_items(const fs::path& game_dir, const fs::path& config_dir) {
    std::set<std::string> items;
    const fs::path list = config_dir / CSV_FILENAME;
    try {
        for (const CsvRecord& row : parse_csv(read_file_bytes(list))) {
            if (!row.empty()) {
                try {
                    items.insert(item_key(game_dir, path_below(game_dir, trim_white_space(row.front()))));
                } catch (const std::exception&) {
                    // not a name this system takes (invalid UTF-8 on Windows)
                }
            }
        }
    } catch (const std::exception& error) {
        logger().warn("Cannot read the file list {} to protect its files from archiving: {}", from_fs_path(list),
                      error.what());
    }
    return items;
}

// Why `item` is never archived, whatever the retired-file list says: it is
// the game client, or the current file list holds it (a publish gone wrong
// must not take every player's client apart). nullopt when it may be.
std::optional<std::string> protected_from_archiving(const fs::path& game_dir, const fs::path& item,
                                                    const std::set<std::string>& listed) {
    const std::string key = item_key(game_dir, item);
    if (key == item_key(game_dir, game_dir / EXE_FILE)) {
        return "the game client is never archived";
    }
    if (listed.contains(key)) {
        return "the file list holds it";
    }
    return std::nullopt;
}

}  // namespace

bool archive_files(const fs::path& everquest_dir, const fs::path& config_dir) {
    // Only a patch run knows the statement the list must match.
    if (list_public_key_in_force()) {
        throw std::runtime_error("a build with the operator's key takes the retired-file list only in a patch run, "
                                 "against the release statement");
    }
    return archive_files(everquest_dir, config_dir, configured_endpoints().arc_url());
}

bool archive_files(const fs::path& everquest_dir, const fs::path& config_dir, const std::string& arc_url,
                   const std::optional<ReleasedFile>& expected) {
    return archive_files(everquest_dir, config_dir, std::vector<std::string>{arc_url}, expected);
}

bool archive_files(const fs::path& everquest_dir, const fs::path& config_dir, const std::vector<std::string>& arc_urls,
                   const std::optional<ReleasedFile>& expected, const ListRequests& requests) {
    logger().debug("Fetching files to archive from the CSV.");
    const std::vector<std::string> entries = load_files_to_archive_from_csv(arc_urls, expected, requests);
    const Platform platform = host_platform();
    const fs::path game_dir = normal_folder(everquest_dir);
    // The textual rule for an entry is the running system's own, on text.
    const std::string game_dir_text = from_fs_path(game_dir);
    // The real file system is checked too: a link inside the game directory
    // may lead anywhere, and the patcher's own folder may lie inside it.
    const GameFolderGuard guard(game_dir, config_dir);
    const std::set<std::string> listed = listed_items(game_dir, config_dir);
    std::size_t archived = 0;
    for (const std::string& entry : entries) {
        if (has_refused_character(entry)) {
            // The system calls would act on the name cut at a NUL.
            logger().warn("Skipping {}: the path holds a control character.", printable_path(entry));
            continue;
        }
        if (!is_strictly_below(platform, game_dir_text, entry)) {
            logger().warn("Skipping {}: not a path inside the game directory.", entry);
            continue;
        }
        try {
            // Normal, so that the path checked is the path acted on and a
            // trailing separator does not put ".archive" inside the directory.
            const fs::path item_path = path_below(game_dir, entry);
            const std::string item = from_fs_path(item_path);
            logger().debug("Attempting to archive file: {}", item);
            if (const std::optional<std::string> reason = protected_from_archiving(game_dir, item_path, listed)) {
                logger().warn("Skipping {}: {}.", entry, *reason);
                continue;
            }
            if (const std::optional<std::string> refusal = guard.refusal(item_path)) {
                logger().warn("Skipping {}: {}.", entry, *refusal);
                continue;
            }
            std::error_code missing;
            if (!fs::exists(fs::symlink_status(item_path, missing))) {
                logger().debug("File not found: {}", item);
                continue;
            }
            move_to_archive(item_path, fs::path(item_path) += ".archive");
            ++archived;
            logger().debug("Archived {} to {}.archive", item, item);
        } catch (const std::exception& error) {
            logger().error("Failed to archive file {}: {}", entry, error.what());
        }
    }
    logger().info("Archived {} of {} files.", archived, entries.size());
    return true;
}

}  // namespace dorazo
