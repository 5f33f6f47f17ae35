#pragma once
// Release statements as the tests sign them: written here from the agreed
// form with the JSON library, not with the program's own writer, so that a
// change of the form on either side fails the tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "app/csv.h"
#include "app/sha256.h"
#include "app/signature.h"
#include "tests/support/test_support.h"

namespace dorazo::test {

using ReleaseClock = std::chrono::system_clock;

// "YYYY-MM-DDTHH:MM:SSZ" of a time.
inline std::string utc(ReleaseClock::time_point when) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(ReleaseClock::to_time_t(when)));
}

// What a release statement says besides the bytes it describes.
struct Release {
    std::uint64_t sequence = 1;
    ReleaseClock::time_point issued = ReleaseClock::now() - std::chrono::hours(1);
    ReleaseClock::duration valid_for = std::chrono::days(7);
    std::string type = "dorazo-release-statement";
    // Listed files the statement gives another SHA-256 or size than their bytes have.
    std::map<std::string, std::string> other_sha256 = {};
    std::map<std::string, std::uint64_t> other_size = {};
};

// The statement of a release: the two lists and every file the list names
// (`file_bytes` gives a listed path's content) by SHA-256 and size.
inline std::string statement_text(const std::string& file_list, const std::string& retired_list,
                                  const std::function<std::string(const std::string&)>& file_bytes,
                                  const Release& release) {
    using nlohmann::ordered_json;
    const auto named = [](std::string_view name, std::string_view bytes) {
        return ordered_json{{"name", std::string(name)}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
    };
    ordered_json statement;
    statement["type"] = release.type;
    statement["version"] = 1;
    statement["sequence"] = release.sequence;
    statement["issued"] = utc(release.issued);
    statement["expires"] = utc(release.issued + release.valid_for);
    statement["file_list"] = named(CSV_FILENAME, file_list);
    statement["retired_list"] = named(ARC_FILENAME, retired_list);
    ordered_json files = ordered_json::object();
    for (const CsvRecord& row : parse_csv(file_list)) {
        const std::string& path = row.at(0);
        const std::string bytes = file_bytes(path);
        ordered_json facts{{"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
        if (const auto other = release.other_sha256.find(path); other != release.other_sha256.end()) {
            facts["sha256"] = other->second;
        }
        if (const auto other = release.other_size.find(path); other != release.other_size.end()) {
            facts["size"] = other->second;
        }
        files[path] = facts;
    }
    statement["files"] = files;
    return statement.dump(2) + "\n";
}

// Signs a server folder as it is now: the statement beside the lists with
// its signature, and a signature beside each list for patchers that predate
// the statement.
inline void sign_release(const std::filesystem::path& server, const SigningKey& key, const Release& release) {
    const std::string list = read_file(server / CSV_FILENAME);
    const std::string retired = read_file(server / ARC_FILENAME);
    write_file(server / signature_file_name(CSV_FILENAME), key.sign(list));
    write_file(server / signature_file_name(ARC_FILENAME), key.sign(retired));
    const std::string statement = statement_text(
        list, retired, [&](const std::string& path) { return read_file(server / path); }, release);
    write_file(server / signature_file_name(RELEASE_STATEMENT_FILENAME), key.sign(statement));
    write_file(server / RELEASE_STATEMENT_FILENAME, statement);
}

}  // namespace dorazo::test
