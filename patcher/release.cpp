// The release statement of a build with the operator's key: fetched before
// the lists, its signature checked, held against the last release accepted,
// and remembered once taken.
#include "patcher/release.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bounded_fetch.h"
#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/sha256.h"
#include "app/signature.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// A signature is 64 bytes; anything much larger is not one, and is not read whole.
constexpr std::uint64_t SIGNATURE_SIZE_LIMIT = 4096;

// The address of `name` beside the file at `address` (in the same folder of the server).
std::string sibling_address(const std::string& address, std::string_view name) {
    const std::size_t slash = address.rfind('/');
    return (slash == std::string::npos ? std::string() : address.substr(0, slash + 1)) + std::string(name);
}

// A statement or signature may take, beyond connecting and its bound at the
// minimum speed, this long besides.
constexpr std::chrono::seconds STATEMENT_SLACK{30};

std::string fetch(HttpClient& client, const std::string& url, std::uint64_t limit, const ListRequests& requests,
                  bool another_source, const std::string& what) {
    HttpRequestOptions options = requests.options;
    bound_list_request(options, limit, STATEMENT_SLACK);
    try {
        const std::string address = list_request(url, options);
        return request_patiently(requests, what, url, another_source,
                                 [&] { return get_bounded(client, address, limit, options); })
            .body;
    } catch (const HttpError& error) {
        throw std::runtime_error(fmt::format("the {} {} cannot be fetched: {}", what, url, error.what()));
    }
}

}  // namespace

std::optional<AcceptedRelease> load_accepted_release(const fs::path& path) {
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(path, missing))) {
        return std::nullopt;
    }
    try {
        const nlohmann::json json = nlohmann::json::parse(read_file_bytes(path));
        if (!json.at("sequence").is_number_unsigned() || !json.at("statement_sha256").is_string() ||
            json.at("statement_sha256").get<std::string>().size() != 2 * SHA256_SIZE) {
            throw std::runtime_error("its values are not a sequence and a SHA-256");
        }
        return AcceptedRelease{json.at("sequence").get<std::uint64_t>(),
                               json.at("statement_sha256").get<std::string>()};
    } catch (const std::exception& error) {
        throw std::runtime_error(
            fmt::format("the record of the last accepted release {} cannot be read ({}); remove it to accept "
                        "the server's current release",
                        from_fs_path(path), error.what()));
    }
}

void save_accepted_release(const fs::path& path, const AcceptedRelease& release) {
    const nlohmann::ordered_json json = {{"sequence", release.sequence},
                                         {"statement_sha256", release.statement_sha256}};
    write_file_atomically(path, json.dump(4) + "\n");
}

std::optional<std::string> release_refusal(const ReleaseStatement& statement, std::string_view statement_sha256,
                                           const std::optional<AcceptedRelease>& last, std::chrono::sys_seconds now) {
    if (last && statement.sequence < last->sequence) {
        return fmt::format("its sequence {} is older than the release {} accepted before", statement.sequence,
                           last->sequence);
    }
    if (last && statement.sequence == last->sequence && statement_sha256 != last->statement_sha256) {
        return fmt::format("sequence {} was accepted before with other content", statement.sequence);
    }
    if (statement.expires + CLOCK_SKEW_ALLOWANCE < now) {
        return fmt::format("it expired at {} (this computer's clock says {}), and the operator has not signed "
                           "a newer one",
                           utc_text(statement.expires), utc_text(now));
    }
    return std::nullopt;
}

ReleaseStatement Patcher::accept_release_statement(HttpClient& client, const ListRequests& requests,
                                                   const std::string& list_address, bool another_source) {
    const std::string url = sibling_address(list_address, RELEASE_STATEMENT_FILENAME);
    logger().debug("Fetching the release statement {}", url);
    const std::string text = fetch(client, url, MAX_RELEASE_STATEMENT_SIZE, requests, another_source, "release statement");
    const std::string signature_url = url + ".sig";
    const std::string signature = fetch(client, signature_url, SIGNATURE_SIZE_LIMIT, requests, another_source, "signature");
    if (!list_public_key.value().verify(text, signature)) {
        throw std::runtime_error(fmt::format(
            "the release statement {} is not signed by the operator's key (its signature {} does not verify)", url,
            signature_url));
    }
    // Parsed only now: the bytes are the operator's.
    ReleaseStatement statement = parse_release_statement(text);
    const std::string digest = sha256_hex(text);
    const fs::path state = config_dir / RELEASE_STATE_FILENAME;
    const std::optional<AcceptedRelease> last = load_accepted_release(state);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (const std::optional<std::string> refusal = release_refusal(statement, digest, last, now)) {
        throw std::runtime_error(fmt::format("the release statement {} is refused: {}", url, *refusal));
    }
    // A mirror behind the others serves an older statement: refused above
    // once a newer one was accepted, so the lists come from the next mirror.
    if (!last || last->sequence != statement.sequence) {
        save_accepted_release(state, AcceptedRelease{statement.sequence, digest});
    }
    logger().info("Accepted release {} (issued {}, expires {}).", statement.sequence, utc_text(statement.issued),
                  utc_text(statement.expires));
    return statement;
}

}  // namespace dorazo
