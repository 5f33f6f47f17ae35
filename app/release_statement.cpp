/*
 * Converts between a release statement's JSON text and the ReleaseStatement struct. Writing uses
 * ordered_json, so keys come out in a fixed order with a two-space indent. Reading rejects
 * repeated keys, a foreign type or version, badly formed digests, sizes, times and lists. Each
 * rejection throws a runtime_error, and the lookup helpers pass a "where" phrase along so the
 * message names the place. Times use one fixed UTC form, read and written here, and
 * next_release_sequence picks a sequence that grows both past the previous one and with the clock.
 */
#include "app/release_statement.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "app/sha256.h"

namespace dorazo {

namespace {

using nlohmann::ordered_json;

// Every structural fault ends here, so all of them carry the same prefix; it never returns.
[[noreturn]] void malformed(std::string_view what) {
    throw std::runtime_error(fmt::format("the release statement is malformed: {}", what));
}

// A missing key is an error that names its place, e.g. `"file_list" has no "name"`.
const ordered_json& member(const ordered_json& object, std::string_view key, std::string_view where) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) {
        malformed(fmt::format("{} has no \"{}\"", where, key));
    }
    return *found;
}

std::uint64_t unsigned_member(const ordered_json& object, std::string_view key, std::string_view where) {
    const ordered_json& value = member(object, key, where);
    // Negative numbers and fractions such as -1 or 2.5 fail here, so the get below reads only
    // non-negative integers.
    if (!value.is_number_unsigned()) {
        malformed(fmt::format("\"{}\" of {} is not a whole number", key, where));
    }
    return value.get<std::uint64_t>();
}

std::string string_member(const ordered_json& object, std::string_view key, std::string_view where) {
    const ordered_json& value = member(object, key, where);
    if (!value.is_string()) {
        malformed(fmt::format("\"{}\" of {} is not a text", key, where));
    }
    return value.get<std::string>();
}

// Exactly 2 * SHA256_SIZE characters, lowercase only: "AB..." is rejected, so each digest has a
// single spelling.
bool is_sha256_hex(std::string_view text) {
    return text.size() == 2 * SHA256_SIZE &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ReleasedFile released_file(const ordered_json& value, std::string_view where) {
    if (!value.is_object()) {
        malformed(fmt::format("{} is not an object", where));
    }
    ReleasedFile file;
    file.sha256 = string_member(value, "sha256", where);
    if (!is_sha256_hex(file.sha256)) {
        malformed(fmt::format("the SHA-256 of {} is not 64 lowercase hexadecimal digits", where));
    }
    file.size = unsigned_member(value, "size", where);
    // "blocks" is optional, but when it is present all three of its members are required.
    if (const auto blocks = value.find("blocks"); blocks != value.end()) {
        const std::string blocks_where = fmt::format("the block index of {}", where);
        if (!blocks->is_object()) {
            malformed(fmt::format("{} is not an object", blocks_where));
        }
        PinnedBlockIndex pinned;
        const std::uint64_t block_size = unsigned_member(*blocks, "size", blocks_where);
        // The block size must be nonzero and fit 32 bits, so 0 and 4294967296 are both rejected.
        if (block_size == 0 || block_size > std::numeric_limits<std::uint32_t>::max()) {
            malformed(fmt::format("the block size of {} is out of range", blocks_where));
        }
        pinned.block_size = static_cast<std::uint32_t>(block_size);
        pinned.sha256 = string_member(*blocks, "sha256", blocks_where);
        if (!is_sha256_hex(pinned.sha256)) {
            malformed(fmt::format("the SHA-256 of {} is not 64 lowercase hexadecimal digits", blocks_where));
        }
        pinned.length = unsigned_member(*blocks, "length", blocks_where);
        file.blocks = std::move(pinned);
    }
    return file;
}

// A non-object short-circuits to the "does not name" message. An object without "name" instead
// fails inside string_member. The "name" key itself is not read by released_file, which ignores
// it.
ReleasedFile named_list(const ordered_json& statement, std::string_view key, std::string_view name) {
    const ordered_json& value = member(statement, key, "the statement");
    const std::string where = fmt::format("\"{}\"", key);
    if (!value.is_object() || string_member(value, "name", where) != name) {
        malformed(fmt::format("{} does not name {}", where, name));
    }
    return released_file(value, where);
}

std::chrono::sys_seconds time_member(const ordered_json& statement, std::string_view key) {
    const std::string text = string_member(statement, key, "the statement");
    const std::optional<std::chrono::sys_seconds> when = parse_utc_text(text);
    if (!when) {
        malformed(fmt::format("\"{}\" is not a time of the form YYYY-MM-DDTHH:MM:SSZ: {}", key, text));
    }
    return *when;
}

// The block index is written only when present, matching the optional "blocks" that released_file
// reads.
ordered_json file_json(const ReleasedFile& file) {
    ordered_json json{{"sha256", file.sha256}, {"size", file.size}};
    if (file.blocks) {
        json["blocks"] = ordered_json{
            {"size", file.blocks->block_size}, {"sha256", file.blocks->sha256}, {"length", file.blocks->length}};
    }
    return json;
}

// Writes the list's name, digest and size only; any block index of the list is left out.
ordered_json named_file_json(std::string_view name, const ReleasedFile& file) {
    return ordered_json{{"name", std::string(name)}, {"sha256", file.sha256}, {"size", file.size}};
}

// Reads a number of `digits` digits at `at`; false when they are not all digits.
bool read_number(std::string_view text, std::size_t at, std::size_t digits, int& out) {
    // The caller must keep at + digits within text; parse_utc_text checks the length of 20 first.
    const char* first = text.data() + at;
    const char* last = first + digits;
    if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // The digit check above already rules out signs; the ptr test confirms that from_chars
    // consumed every digit.
    return std::from_chars(first, last, out).ptr == last;
}

}  // namespace

// Keys are emitted in insertion order, and files follow the order of statement.files.
std::string release_statement_text(const ReleaseStatement& statement) {
    ordered_json json;
    json["type"] = std::string(RELEASE_STATEMENT_TYPE);
    json["version"] = RELEASE_STATEMENT_VERSION;
    json["sequence"] = statement.sequence;
    json["issued"] = utc_text(statement.issued);
    json["expires"] = utc_text(statement.expires);
    json["file_list"] = named_file_json(CSV_FILENAME, statement.file_list);
    json["retired_list"] = named_file_json(ARC_FILENAME, statement.retired_list);
    ordered_json files = ordered_json::object();
    for (const auto& [path, file] : statement.files) {
        files[path] = file_json(file);
    }
    json["files"] = std::move(files);
    // Two-space indentation plus a final newline.
    return json.dump(2) + "\n";
}

ReleaseStatement parse_release_statement(std::string_view text) {
    ordered_json json;
    // The keys of each object being read, the innermost last. The library
    // keeps the last value of a key given twice; the statement must not say
    // two things ("sequence" twice, one file named twice).
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> repeated;
    // The callback keeps one key set per open object, so the same key in two different objects is
    // allowed. Only the first repeat is kept, and returning true keeps every value.
    const ordered_json::parser_callback_t note_repeated_keys = [&](int, ordered_json::parse_event_t event,
                                                                   ordered_json& parsed) {
        if (event == ordered_json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == ordered_json::parse_event_t::object_end) {
            keys.pop_back();
        } else if (event == ordered_json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second &&
                   !repeated) {
            repeated = parsed.get<std::string>();
        }
        return true;
    };
    try {
        json = ordered_json::parse(text, note_repeated_keys);
    } catch (const ordered_json::exception& error) {
        throw std::runtime_error(fmt::format("the release statement is not JSON: {}", error.what()));
    }
    // Checked only after a successful parse, so invalid JSON is reported before a repeated key.
    if (repeated) {
        malformed(fmt::format("the key \"{}\" is given twice in one object", *repeated));
    }
    // The type is checked before anything else, so an unrelated JSON document gets "not a release
    // statement" rather than a missing-member error.
    if (!json.is_object() || !json.contains("type") || !json["type"].is_string() ||
        json["type"].get<std::string>() != RELEASE_STATEMENT_TYPE) {
        throw std::runtime_error(fmt::format("not a release statement (its type is not \"{}\")", RELEASE_STATEMENT_TYPE));
    }
    const std::uint64_t version = unsigned_member(json, "version", "the statement");
    if (version != RELEASE_STATEMENT_VERSION) {
        throw std::runtime_error(fmt::format(
            "the release statement has version {}, which this patcher does not read: a newer patcher is needed", version));
    }
    ReleaseStatement statement;
    statement.sequence = unsigned_member(json, "sequence", "the statement");
    statement.issued = time_member(json, "issued");
    statement.expires = time_member(json, "expires");
    // Equal issue and expiry times are accepted; only an expiry strictly earlier is rejected.
    if (statement.expires < statement.issued) {
        malformed("it expires before it was issued");
    }
    statement.file_list = named_list(json, "file_list", CSV_FILENAME);
    statement.retired_list = named_list(json, "retired_list", ARC_FILENAME);
    const ordered_json& files = member(json, "files", "the statement");
    if (!files.is_object()) {
        malformed("\"files\" is not an object");
    }
    statement.files.reserve(files.size());
    // ordered_json keeps document order, so files keep the order they were written in; each path
    // appears in its own error messages as "the file <path>".
    for (const auto& [path, file] : files.items()) {
        statement.files.emplace_back(path, released_file(file, fmt::format("the file {}", path)));
    }
    return statement;
}

// The result has no block index.
ReleasedFile released_file_of(std::string_view bytes) { return ReleasedFile{sha256_hex(bytes), bytes.size()}; }

std::string utc_text(std::chrono::sys_seconds when) {
    // Flooring to whole days keeps times before the epoch on the right date, and hh_mm_ss splits
    // the remaining part of the day.
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{when - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

// Only the fixed 20-character form with separators at positions 4, 7, 10, 13, 16 and 19 is
// accepted; there are no offsets or fractions.
std::optional<std::chrono::sys_seconds> parse_utc_text(std::string_view text) {
    // 2026-01-31T23:59:59Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    int year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
    if (!read_number(text, 0, 4, year) || !read_number(text, 5, 2, month) || !read_number(text, 8, 2, day) ||
        !read_number(text, 11, 2, hours) || !read_number(text, 14, 2, minutes) ||
        !read_number(text, 17, 2, seconds)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Impossible calendar dates such as month 2, day 30 fail date.ok(), and a seconds value of 60
    // is rejected.
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
}

// Returns the larger of previous + 1 and the clock in seconds. With previous 5 and now 1000 the
// result is 1000. With previous 1000 and the clock set back to 900 it is 1001. With no previous
// value and a clock at 0 it is 1. A previous value at the maximum gives nullopt instead of
// wrapping to 0.
std::optional<std::uint64_t> next_release_sequence(std::optional<std::uint64_t> previous,
                                                   std::chrono::sys_seconds now) {
    if (previous == std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    // A clock before the epoch counts as 0 seconds.
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(now.time_since_epoch().count(), 0));
    return std::max(previous ? *previous + 1 : std::uint64_t{1}, seconds);
}

}  // namespace dorazo
