// dorazo-publish's signing: the order in which a signed publish puts its
// files in place, the release statement it writes, --refresh, and the key
// pair --make-key makes.
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/block_index.h"
#include "app/complete_release.h"
#include "app/constants.h"
#include "app/files.h"
#include "app/platform.h"
#include "app/release_statement.h"
#include "app/sha256.h"
#include "app/signature.h"
#include "cli/key_file.h"
#include "cli/publish.h"
#include "cli/publish_rules.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Shorthand for the name of the signature file that sits beside a given file, used to spell out
// the expected names.
std::string sig_of(std::string_view file) { return signature_file_name(file); }

// Each test gets a fresh sandbox whose client folder holds the game executable, the first-use ini,
// two data files, and old.txt for tests to retire. Publishes go from that client folder to a
// server folder in the same sandbox. key_ is generated anew for every test object, so no signature
// from another test can verify.
class PublishSigning : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        write_file(client() / "eqgame.exe", "client");
        write_file(client() / "eqlsUIConfig.ini", "login ui");
        write_file(client() / "a.txt", "a");
        write_file(client() / "maps" / "b.txt", "b");
        write_file(client() / "old.txt", "to be retired");
    }
    [[nodiscard]] fs::path client() const { return sandbox() / "client"; }
    [[nodiscard]] fs::path server() const { return sandbox() / "server"; }
    [[nodiscard]] fs::path statement_path() const { return server() / RELEASE_STATEMENT_FILENAME; }

    // publish is for publishes that must succeed and reports the first problem if one does not.
    // publish_with hands back the result untouched, for tests that expect a refusal.
    cli::PublishResult publish(const SigningKey* key) {
        cli::PublishResult result = publish_with(key, {});
        EXPECT_TRUE(result.ok) << (result.problems.empty() ? "" : result.problems.front());
        return result;
    }
    // A publish that may be refused, with `options` besides the key.
    cli::PublishResult publish_with(const SigningKey* key, cli::PublishOptions options) {
        // The key is set last, so a caller's options never carry a different key into the publish.
        options.signing_key = key;
        options.allow_mass_retire = true;  // the fixture's client is small: one retired file is a third of it
        return cli::publish_client(client(), server(), {}, options);
    }
    // Every file of the server folder with its bytes.
    [[nodiscard]] std::map<std::string, std::string> server_files() const {
        std::map<std::string, std::string> files;
        // Keys are paths relative to the server in generic form with forward slashes, so
        // comparisons match on every host. Only regular files are collected, so folders alone
        // never show up in before and after comparisons.
        for (const auto& entry : fs::recursive_directory_iterator(server())) {
            if (entry.is_regular_file()) {
                files.emplace(fs::relative(entry.path(), server()).generic_string(), read_file(entry.path()));
            }
        }
        return files;
    }
    // The problems of a refused publish, one line each.
    static std::string problems_of(const cli::PublishResult& result) {
        std::string text;
        for (const std::string& problem : result.problems) {
            text += problem + "\n";
        }
        return text;
    }

    // The statement on the server, after checking its signature by `key`.
    ReleaseStatement signed_statement(const SigningKey& key) {
        const std::string text = read_file(statement_path());
        EXPECT_TRUE(verify_signature(key.public_key(), text, read_file(server() / sig_of(RELEASE_STATEMENT_FILENAME))));
        return parse_release_statement(text);
    }

    SigningKey key_ = SigningKey::generate();
};

TEST_F(PublishSigning, the_statement_names_both_lists_and_every_listed_file_as_served) {
    // The second publish retires old.txt and changes a.txt. So the statement must carry a later
    // sequence, a lifetime of exactly RELEASE_VALIDITY, and the digests of both list files as
    // served.
    const cli::PublishResult first = publish(&key_);
    fs::remove(client() / "old.txt");
    write_file(client() / "a.txt", "a, second build");
    const cli::PublishResult second = publish(&key_);

    const ReleaseStatement statement = signed_statement(key_);
    EXPECT_GT(second.sequence, first.sequence);
    EXPECT_EQ(statement.sequence, second.sequence);
    EXPECT_EQ(statement.expires - statement.issued, std::chrono::sys_seconds::duration(RELEASE_VALIDITY));
    EXPECT_EQ(statement.file_list, released_file_of(read_file(server() / CSV_FILENAME)));
    EXPECT_EQ(statement.retired_list, released_file_of(read_file(server() / ARC_FILENAME)));
    // The retired list names the one file removed from the client, ending with a newline.
    EXPECT_EQ(read_file(server() / ARC_FILENAME), "old.txt\n");
    // Served files are expected in ascending path order, and old.txt is left out because it is
    // retired.
    std::vector<std::pair<std::string, ReleasedFile>> served;
    for (const char* path : {"a.txt", "eqgame.exe", "eqlsUIConfig.ini", "maps/b.txt"}) {
        served.emplace_back(path, released_file_of(read_file(server() / path)));
    }
    EXPECT_EQ(statement.files, served);
    // Each list still carries its own signature besides the statement.
    for (const std::string_view list : {CSV_FILENAME, ARC_FILENAME}) {
        EXPECT_TRUE(verify_signature(key_.public_key(), read_file(server() / list), read_file(server() / sig_of(list))))
            << list << ": patchers that predate the statement check this signature";
    }
    // Signatures are reported in the order they are written: retired list, file list, then
    // statement.
    EXPECT_EQ(second.signatures, (std::vector<fs::path>{server() / sig_of(ARC_FILENAME), server() / sig_of(CSV_FILENAME),
                                                        server() / sig_of(RELEASE_STATEMENT_FILENAME)}));
}

TEST_F(PublishSigning, refresh_signs_a_later_sequence_and_expiry_and_changes_nothing_else) {
    (void)publish(&key_);
    const ReleaseStatement before = signed_statement(key_);
    const std::string list = read_file(server() / CSV_FILENAME);
    const std::string retired = read_file(server() / ARC_FILENAME);
    // Refreshing 20 hours after issue gives a statement issued at that moment and expiring
    // RELEASE_VALIDITY later. Its sequence rises, while its list digests, its file entries and
    // both list files on disk stay byte for byte.
    const auto now = before.issued + std::chrono::hours(20);

    const ReleaseStatement refreshed = cli::refresh_release(server(), key_, now);

    const ReleaseStatement after = signed_statement(key_);
    EXPECT_EQ(after.sequence, refreshed.sequence);
    EXPECT_GT(after.sequence, before.sequence);
    EXPECT_EQ(after.issued, now);
    EXPECT_EQ(after.expires, now + RELEASE_VALIDITY);
    EXPECT_EQ(after.file_list, before.file_list);
    EXPECT_EQ(after.retired_list, before.retired_list);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(read_file(server() / CSV_FILENAME), list);
    EXPECT_EQ(read_file(server() / ARC_FILENAME), retired);
}

// A file just large enough for a block index, different for each seed.
std::string large_file(unsigned seed) {
    // 1000 bytes over BLOCK_INDEX_MIN_FILE_SIZE, so the file is past the size at which indexes are
    // made.
    std::string bytes(BLOCK_INDEX_MIN_FILE_SIZE + 1000, '\0');
    // Each byte is the top eight bits of a linear congruential state started from the seed. So a
    // seed always gives the same bytes, and different seeds give different contents and digests.
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& c : bytes) {
        state = state * 1664525U + 1013904223U;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The names of the block index folder's files.
std::set<std::string> index_names(const fs::path& server) {
    std::set<std::string> names;
    std::error_code error;
    // Built with an error_code, so a missing index folder gives an empty set instead of throwing.
    // Names are built as folder/file, the shape block_index_path returns.
    for (fs::directory_iterator it(server / BLOCK_INDEX_FOLDER, error), end; !error && it != end; ++it) {
        names.insert(fmt::format("{}/{}", BLOCK_INDEX_FOLDER, it->path().filename().string()));
    }
    return names;
}

TEST_F(PublishSigning, large_files_get_block_indexes_the_statement_pins_check_verifies_and_publish_prunes) {
    // One large file gets two index files, one named by its MD5 and one by its SHA-256. Only the
    // SHA-256 index is pinned in the statement.
    const std::string first = large_file(1);
    write_file(client() / "maps" / "big.arc", first);
    (void)publish(&key_);
    const std::string md5_name = block_index_path(DigestAlgorithm::md5, test::md5_upper(first));
    const std::string sha_name = block_index_path(DigestAlgorithm::sha256, sha256_hex(first));
    EXPECT_EQ(index_names(server()), (std::set<std::string>{md5_name, sha_name})) << "only the large file has one";

    const ReleaseStatement statement = signed_statement(key_);
    for (const auto& [path, file] : statement.files) {
        if (path != "maps/big.arc") {
            EXPECT_FALSE(file.blocks) << path;
            continue;
        }
        const std::string index_bytes = read_file(server() / sha_name);
        const ReleasedFile index_file_facts = released_file_of(index_bytes);
        // The pin records the block size and the SHA-256 index file's own digest and size, so a
        // changed index is caught through the signed statement.
        EXPECT_EQ(file.blocks, (PinnedBlockIndex{BLOCK_SIZE, index_file_facts.sha256, index_file_facts.size}));
        BlockIndex expected = index_file(client() / "maps" / "big.arc");
        // The expected index is the client file's index with file_digest set to the SHA-256 of the
        // file's bytes.
        expected.file_digest = sha256_hex(first);
        EXPECT_EQ(parse_block_index(index_bytes), expected);
    }
    // Both the folder check and the keyed release check must find nothing on a fresh publish.
    EXPECT_EQ(cli::check_server_folder(server(), {}), std::vector<std::string>{});
    EXPECT_EQ(cli::check_release(server(), key_.public_key_pem()).problems, std::vector<std::string>{});

    // Unchanged files keep their indexes as they are; refresh leaves them and the pins alone.
    const auto written_at = fs::last_write_time(server() / md5_name);
    (void)publish(&key_);
    // An unchanged write time shows that republishing an unchanged file did not rewrite its index.
    EXPECT_EQ(fs::last_write_time(server() / md5_name), written_at);
    (void)cli::refresh_release(server(), key_, statement.issued + std::chrono::hours(1));
    // A refresh keeps every file entry and its pin as they were.
    EXPECT_EQ(signed_statement(key_).files, statement.files);

    // A damaged index is found by the check, under either name.
    for (const std::string& name : {md5_name, sha_name}) {
        std::string damaged = read_file(server() / name);
        const std::string good = damaged;
        // Flips the low bit of one byte past the index header, damaging the body of the index.
        damaged[BLOCK_INDEX_HEADER_SIZE + 7] ^= 1;
        write_file(server() / name, damaged);
        std::vector<std::string> problems = cli::check_server_folder(server(), {});
        const std::vector<std::string> release_problems = cli::check_release(server(), key_.public_key_pem()).problems;
        problems.insert(problems.end(), release_problems.begin(), release_problems.end());
        // Exactly one problem across both checks, and it must name both the large file and the
        // damaged index.
        ASSERT_EQ(problems.size(), 1u) << name;
        EXPECT_NE(problems[0].find("maps/big.arc: "), std::string::npos) << problems[0];
        EXPECT_NE(problems[0].find(name), std::string::npos) << problems[0];
        // The good bytes go back, so the other name is tested on an otherwise sound folder.
        write_file(server() / name, good);
    }

    // A new build of the file: its indexes replace the old ones, which go once the lists are in place.
    const std::string second = large_file(2);
    write_file(client() / "maps" / "big.arc", second);
    (void)publish(&key_);
    // Only the new build's two names remain, so the old indexes were removed by the publish.
    EXPECT_EQ(index_names(server()),
              (std::set<std::string>{block_index_path(DigestAlgorithm::md5, test::md5_upper(second)),
                                     block_index_path(DigestAlgorithm::sha256, sha256_hex(second))}));
    EXPECT_EQ(cli::check_release(server(), key_.public_key_pem()).problems, std::vector<std::string>{});
}

TEST_F(PublishSigning, an_unsigned_publish_indexes_large_files_by_md5_and_the_index_folder_is_no_game_folder) {
    // Without a key, only the MD5 index is written. Removing it then makes the folder check report
    // it missing.
    const std::string bytes = large_file(3);
    write_file(client() / "big.arc", bytes);
    (void)publish(nullptr);
    EXPECT_EQ(index_names(server()),
              (std::set<std::string>{block_index_path(DigestAlgorithm::md5, test::md5_upper(bytes))}));
    EXPECT_EQ(cli::check_server_folder(server(), {}), std::vector<std::string>{});
    fs::remove(server() / block_index_path(DigestAlgorithm::md5, test::md5_upper(bytes)));
    const std::vector<std::string> problems = cli::check_server_folder(server(), {});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("missing"), std::string::npos) << problems[0];

    // A client file inside .dorazo-blocks is refused, because that folder name holds the server's
    // indexes.
    write_file(client() / ".dorazo-blocks" / "planted", "x");
    const cli::PublishResult refused = publish_with(nullptr, {});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(problems_of(refused).find(".dorazo-blocks holds the server's block indexes"), std::string::npos)
        << problems_of(refused);
}

// Each case starts from a fresh signed publish and damages the folder in one way. It then expects
// refresh_release to throw with the given reason, with the statement and its signature byte for
// byte as before.
TEST_F(PublishSigning, refresh_refuses_what_it_did_not_sign_and_changes_nothing) {
    (void)publish(&key_);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const SigningKey other = SigningKey::generate();
    struct Case {
        std::string name;
        std::function<void()> prepare;
        const SigningKey* key;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"another key", [] {}, &other, "not signed by this key"},
        {"a statement put in the folder by someone else",
         [&] {
             // The planted statement names another digest for the first file but keeps the old
             // signature, which then no longer matches its text.
             ReleaseStatement planted = signed_statement(key_);
             planted.files.front().second.sha256 = sha256_hex("someone else's build");
             write_file(statement_path(), release_statement_text(planted));
         },
         &key_, "not signed by this key"},
        {"a list changed since the publish",
         [&] { write_file(server() / CSV_FILENAME, read_file(server() / CSV_FILENAME) + "x.txt,0\n"); }, &key_,
         "publish again"},
        {"no statement", [&] { fs::remove(statement_path()); }, &key_, "holds no release statement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(server());
        (void)publish(&key_);
        c.prepare();
        // A missing statement is compared as an empty string, so the no-statement case runs
        // through the same checks.
        const std::string statement = fs::exists(statement_path()) ? read_file(statement_path()) : "";
        const std::string signature = read_file(server() / sig_of(RELEASE_STATEMENT_FILENAME));
        try {
            (void)cli::refresh_release(server(), *c.key, now);
            // Reaching this line means refresh accepted a folder it should have refused.
            ADD_FAILURE() << "refreshed";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
        EXPECT_EQ(fs::exists(statement_path()) ? read_file(statement_path()) : "", statement);
        EXPECT_EQ(read_file(server() / sig_of(RELEASE_STATEMENT_FILENAME)), signature);
    }
}

// Whoever can write to the server folder without the key cannot choose the
// next sequence: a planted one near the end of the range would make every
// later release wrap to a number that every keyed player refuses.
TEST_F(PublishSigning, a_sequence_the_key_did_not_sign_is_refused_and_restarting_takes_the_clock) {
    // last is the largest sequence. A statement validly signed at last is refused because no later
    // sequence exists. The other rows are refused because their signature does not match this key.
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const SigningKey other = SigningKey::generate();
    struct Case {
        std::string name;
        std::uint64_t sequence;
        const SigningKey* signer;  // nullptr: the statement is edited, its signature left as it was
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"planted one below the last", last - 1, nullptr, "is not signed by this key"},
        {"planted 10^18", 1'000'000'000'000'000'000ULL, nullptr, "is not signed by this key"},
        {"signed by another key", 1'000'000'000'000'000'000ULL, &other, "is not signed by this key"},
        {"signed by this key at the last", last, &key_, "the last there is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(server());
        (void)publish(&key_);
        ReleaseStatement planted = signed_statement(key_);
        // Only the sequence changes. With no signer, the old signature stays and no longer covers
        // the text.
        planted.sequence = c.sequence;
        const std::string text = release_statement_text(planted);
        write_file(statement_path(), text);
        if (c.signer != nullptr) {
            write_file(server() / sig_of(RELEASE_STATEMENT_FILENAME), c.signer->sign(text));
        }
        // A snapshot of every server file with its bytes, so a refusal that touched anything is
        // caught.
        const auto before = server_files();

        const cli::PublishResult refused = publish_with(&key_, {});
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(problems_of(refused).find(c.reason), std::string::npos) << problems_of(refused);
        // Every refusal points to --restart-sequence as the way on.
        EXPECT_NE(problems_of(refused).find("--restart-sequence"), std::string::npos) << problems_of(refused);
        EXPECT_EQ(server_files(), before) << "a refused publish changed the server folder";
        // Refresh is also tried on the validly signed row, where the statement itself is sound but
        // no sequence follows it.
        if (c.signer == &key_) {
            EXPECT_THROW((void)cli::refresh_release(server(), key_, planted.issued), std::runtime_error);
            EXPECT_EQ(server_files(), before) << "a refused refresh changed the server folder";
        }

        // clock_before and clock_after bracket the restarted publish in whole seconds since the
        // epoch. The new sequence must fall between them, so it came from the clock and not from
        // the planted value plus one. Planted last - 1 would otherwise give last.
        const auto clock_before = static_cast<std::uint64_t>(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count());
        cli::PublishOptions restart;
        restart.restart_sequence = true;
        const cli::PublishResult restarted = publish_with(&key_, restart);
        const auto clock_after = static_cast<std::uint64_t>(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count());
        ASSERT_TRUE(restarted.ok) << problems_of(restarted);
        EXPECT_GE(restarted.sequence, clock_before);
        EXPECT_LE(restarted.sequence, clock_after) << "the sequence is the clock's, not the planted one's successor";
        EXPECT_EQ(signed_statement(key_).sequence, restarted.sequence);
    }
}

TEST_F(PublishSigning, a_file_replaced_while_publishing_stops_it_and_no_server_file_changes) {
    // Runs once with a key and once without, since both kinds of publish copy files.
    for (const SigningKey* key : std::vector<const SigningKey*>{&key_, nullptr}) {
        SCOPED_TRACE(key != nullptr ? "signed" : "unsigned");
        fs::remove_all(server());
        write_file(client() / "a.txt", "a");
        (void)publish(key);
        write_file(client() / "a.txt", "a, second build");
        // The client already differs from the server here, so an unchanged server also shows the
        // second build was not placed.
        const auto before = server_files();

        cli::PublishOptions racing;
        // The build writes the file again after the publish has read it.
        racing.after_hashing = [&] { write_file(client() / "a.txt", "a, third build"); };
        const cli::PublishResult result = publish_with(key, racing);

        EXPECT_FALSE(result.ok);
        // Exactly one problem, naming a.txt; the server's files and bytes must match the snapshot,
        // with no leftover copy beside a file.
        ASSERT_EQ(result.problems.size(), 1u) << problems_of(result);
        EXPECT_NE(result.problems.front().find("a.txt: changed while it was being published"), std::string::npos)
            << result.problems.front();
        EXPECT_EQ(server_files(), before) << "the server folder changed, or a copy was left beside a file";
    }
}

// The lists name what the server folder holds: a kept file whose bytes on
// the server are no longer the client's is copied again.
TEST_F(PublishSigning, a_server_file_changed_in_place_is_copied_again) {
    (void)publish(&key_);
    // The new bytes have the same length as "a", so a check by size alone would miss them. The
    // publish must see the content differs, copy a.txt again and count one copy.
    write_file(server() / "a.txt", "b");  // the same size, other bytes
    const cli::PublishResult result = publish(&key_);
    EXPECT_EQ(result.copied, 1u);
    EXPECT_EQ(read_file(server() / "a.txt"), "a");
    const ReleaseStatement statement = signed_statement(key_);
    // After the publish, each statement entry matches the bytes now on the server.
    for (const auto& [path, file] : statement.files) {
        EXPECT_EQ(file, released_file_of(read_file(server() / path))) << path;
    }
}

// A release without the first-use file passes nothing on the way: the
// publisher refuses it unless told, --check reports it, and the texts name
// what every player would see.
TEST_F(PublishSigning, a_release_without_the_first_use_file_is_refused_unless_allowed_and_reported) {
    // Without the first-use ini, the publish is refused with one problem that names the file,
    // quotes no_list_entry_message and points to --allow-incomplete.
    fs::remove(client() / "eqlsUIConfig.ini");
    const cli::PublishResult refused = publish_with(&key_, {});
    EXPECT_FALSE(refused.ok);
    ASSERT_EQ(refused.problems.size(), 1u) << problems_of(refused);
    EXPECT_NE(refused.problems.front().find("has no eqlsUIConfig.ini at its top"), std::string::npos);
    EXPECT_NE(refused.problems.front().find(no_list_entry_message("eqlsUIConfig.ini")), std::string::npos)
        << "the refusal quotes what every player's run logs";
    EXPECT_NE(refused.problems.front().find("--allow-incomplete"), std::string::npos);
    // No file list on the server shows the refusal came before anything was placed.
    EXPECT_FALSE(fs::exists(server() / CSV_FILENAME));

    cli::PublishOptions incomplete;
    incomplete.allow_incomplete = true;
    // With allow_incomplete the publish goes through, and check_release then reports the missing
    // row once.
    const cli::PublishResult published = publish_with(&key_, incomplete);
    ASSERT_TRUE(published.ok) << problems_of(published);
    const cli::ReleaseFindings findings = cli::check_release(server(), key_.public_key_pem());
    ASSERT_EQ(findings.problems.size(), 1u);
    EXPECT_NE(findings.problems.front().find("no row for eqlsUIConfig.ini, so the release is incomplete"),
              std::string::npos)
        << findings.problems.front();

    // The game is never left out, whatever is allowed.
    fs::remove(client() / "eqgame.exe");
    // The game executable stays required even when incomplete releases are allowed.
    const cli::PublishResult no_game = publish_with(&key_, incomplete);
    EXPECT_FALSE(no_game.ok);
    EXPECT_NE(problems_of(no_game).find("has no eqgame.exe at its top"), std::string::npos) << problems_of(no_game);
}

TEST_F(PublishSigning, an_unsigned_publish_writes_no_statement) {
    // Without a key, neither a statement nor any signature is written.
    const cli::PublishResult result = publish(nullptr);
    EXPECT_FALSE(fs::exists(statement_path()));
    EXPECT_TRUE(result.signatures.empty());
}

// The key file's mode and owner, as ssh judges a private key: the rule on
// both platforms' flavours.
TEST(KeyFile, a_key_open_to_others_or_owned_by_another_user_may_not_sign) {
    // Each row is judged as if the caller were uid 1000, with the expected part of the POSIX
    // refusal text.
    struct Case {
        std::uint32_t mode;
        std::uint32_t owner;
        std::optional<std::string> posix_refusal;  // a part of the reason, or nullopt: it may sign
    };
    const std::vector<Case> cases = {
        {0600, 1000, std::nullopt},
        {0400, 1000, std::nullopt},
        {0700, 1000, std::nullopt},
        {0644, 1000, "(mode 0644)"},
        {0640, 1000, "chmod 600 k.pem"},
        {0604, 1000, "chmod 600 k.pem"},
        {0620, 1000, "chmod 600 k.pem"},
        {0601, 1000, "chmod 600 k.pem"},
        {0600, 0, "belongs to another user (uid 0; you are uid 1000)"},
        {0600, 65534, "belongs to another user"},
    };
    // Any group or other permission bit refuses the key, even write-only 0620 or execute-only
    // 0601. Owner-only modes 0400, 0600 and 0700 pass. An owner other than the caller is refused,
    // root included, and the message gives both uids. Windows refuses none of these facts.
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("mode {:04o}, owner {}", c.mode, c.owner));
        // Only mode, owner and user are filled, and the same facts are then judged under both
        // flavours.
        const cli::KeyFileFacts facts{.mode = c.mode, .owner = c.owner, .user = 1000};
        const std::optional<std::string> refusal = cli::key_file_refusal(Platform::Posix, "k.pem", facts);
        EXPECT_EQ(refusal.has_value(), c.posix_refusal.has_value()) << refusal.value_or("");
        if (refusal && c.posix_refusal) {
            EXPECT_NE(refusal->find(*c.posix_refusal), std::string::npos) << *refusal;
        }
        EXPECT_EQ(cli::key_file_refusal(Platform::Windows, "k.pem", facts), std::nullopt)
            << "Windows has no such bits";
    }
}

#ifndef _WIN32
// The real file's mode and owner are the ones judged, for --sign and --refresh alike.
TEST_F(PublishSigning, a_key_file_open_to_others_or_owned_by_another_user_is_refused) {
    // Judges the real file. At 0600 the key reads back, and at 0644 it is refused with the chmod
    // command for this exact path.
    const fs::path key_file = sandbox() / "operator.pem";
    write_file(key_file, key_.private_key_pem());
    ASSERT_EQ(chmod(key_file.c_str(), 0600), 0);
    EXPECT_EQ(cli::read_private_key_file(key_file), key_.private_key_pem());

    ASSERT_EQ(chmod(key_file.c_str(), 0644), 0);
    try {
        (void)cli::read_private_key_file(key_file);
        ADD_FAILURE() << "a key readable by everyone was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("chmod 600 " + key_file.string()), std::string::npos) << error.what();
    }

    ASSERT_EQ(chmod(key_file.c_str(), 0600), 0);
    // Giving the file to uid 65534 needs root, so for any other user the ownership half is skipped
    // after the mode half has run.
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the key file to another user needs root";
    }
    ASSERT_EQ(chown(key_file.c_str(), 65534, 65534), 0);  // nobody
    try {
        (void)cli::read_private_key_file(key_file);
        ADD_FAILURE() << "a key owned by another user was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("belongs to another user (uid 65534"), std::string::npos)
            << error.what();
    }
}

// The plain name of a file, set beside sig_of in the expected rename order.
std::string name_of(std::string_view file) { return std::string(file); }

// The names renamed into `folder` while it is watched, in order.
class RenameWatch {
public:
    // Opens a non-blocking inotify instance on folder for the given events, by default
    // IN_MOVED_TO, which reports each file renamed into it. A failure to open or to add the watch
    // throws. The destructor closes the descriptor, so copies are deleted.
    explicit RenameWatch(const fs::path& folder, std::uint32_t events = IN_MOVED_TO)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), events) < 0) {
            throw std::runtime_error("inotify");
        }
    }
    ~RenameWatch() { close(fd_); }
    RenameWatch(const RenameWatch&) = delete;
    RenameWatch& operator=(const RenameWatch&) = delete;

    // Every event so far: "<mask>:<name>".
    std::vector<std::pair<std::uint32_t, std::string>> events() {
        // Reads until read returns nothing more; with a non-blocking descriptor that happens at
        // once when the queue is empty. An event without a name gives an empty string.
        std::vector<std::pair<std::uint32_t, std::string>> seen;
        // The buffer is aligned for inotify_event, so each record's header can be read in place.
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n = read(fd_, buffer, sizeof buffer); n > 0; n = read(fd_, buffer, sizeof buffer)) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                seen.emplace_back(event->mask, event->len > 0 ? std::string(event->name) : std::string());
                // len counts the name with its padding, so adding it to the header size reaches
                // the next record.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    int fd_;
};

// A patcher that fetches while the publish runs finds, for each list, the
// signature of the list it gets; and the statement only once both lists and
// every file it names are in place.
TEST_F(PublishSigning, each_signature_is_in_place_before_what_it_signs_and_the_statement_comes_last) {
    (void)publish(&key_);
    // Retiring a file and changing the game make the second publish write both lists and a game
    // file.
    fs::remove(client() / "old.txt");
    write_file(client() / "eqgame.exe", "client, second build");
    // The watch starts after the first publish, so only the second publish's renames are seen.
    RenameWatch watch(server());

    (void)publish(&key_);

    std::vector<std::string> renamed;
    for (const auto& [mask, name] : watch.events()) {
        renamed.push_back(name);
    }
    const std::vector<std::string> signed_order = {
        sig_of(ARC_FILENAME), name_of(ARC_FILENAME), sig_of(CSV_FILENAME),
        name_of(CSV_FILENAME), sig_of(RELEASE_STATEMENT_FILENAME), name_of(RELEASE_STATEMENT_FILENAME)};
    ASSERT_GE(renamed.size(), signed_order.size());
    // The last renames must put each signature just before what it signs: retired list, file list,
    // then statement. So a patcher reading mid-publish finds a matching signature for whichever
    // list it gets.
    EXPECT_EQ(std::vector<std::string>(renamed.end() - static_cast<std::ptrdiff_t>(signed_order.size()), renamed.end()),
              signed_order);
    // If eqgame.exe were never renamed, find gives end and the index equals the size, so the check
    // below fails.
    const auto game_file = std::find(renamed.begin(), renamed.end(), "eqgame.exe");
    EXPECT_LT(game_file - renamed.begin(), static_cast<std::ptrdiff_t>(renamed.size() - signed_order.size()))
        << "the game files come first";
}

// Gives each test an empty keys folder in its sandbox.
class MakeKey : public test::SandboxedTest {
protected:
    [[nodiscard]] fs::path keys() const { return sandbox() / "keys"; }
    void SetUp() override {
        SandboxedTest::SetUp();
        fs::create_directories(keys());
    }
};

TEST_F(MakeKey, the_private_key_is_owner_only_from_its_creation_and_never_written_through_a_link) {
    const fs::path key = keys() / "operator.pem";
    // With umask 0, only the mode given at creation limits the key's permissions; the old umask
    // comes back right after.
    const mode_t saved = umask(0);  // the most permissive a caller can have
    // IN_ATTRIB records any later chmod of the key, which would mean it existed with wider
    // permissions first.
    RenameWatch watch(keys(), IN_CREATE | IN_ATTRIB);
    const fs::path public_key = cli::make_key_files(key);
    umask(saved);

    struct stat info {};
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    // The permission bits must be exactly 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const auto& [mask, name] : watch.events()) {
        EXPECT_FALSE(name == "operator.pem" && (mask & IN_ATTRIB) != 0)
            << "the key's permissions were changed after it was created: it was readable before";
    }
    // The public key goes beside the private one, with .pub.pem in place of .pem.
    EXPECT_EQ(public_key, keys() / "operator.pub.pem");
    const std::string private_pem = read_file(key);
    // The public key file holds the point of the private key written beside it.
    EXPECT_EQ(public_key_point_from_pem(read_file(public_key)),
              SigningKey::from_private_key_pem(private_pem).public_key());

    // Every name already taken is refused and left as it was: a file, a link
    // to a file, a dangling link (which must not create its target), and the
    // public key's name.
    const fs::path target = sandbox() / "elsewhere" / "stolen.pem";
    fs::create_directories(target.parent_path());
    write_file(keys() / "linked-target.pem", "someone's file");
    // dangling.pem points at a file that does not exist yet, outside the keys folder.
    fs::create_symlink(target, keys() / "dangling.pem");
    fs::create_symlink(keys() / "linked-target.pem", keys() / "linked.pem");
    write_file(keys() / "public-taken.pub.pem", "someone's public key");
    // public-taken.pem is itself free, but its public name is taken, so the call must fail without
    // writing the private key.
    for (const char* name : {"operator.pem", "dangling.pem", "linked.pem", "public-taken.pem"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW((void)cli::make_key_files(keys() / name), fs::filesystem_error);
    }
    // The dangling link's target was not created through the link.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_file(key), private_pem);
    EXPECT_EQ(read_file(keys() / "linked-target.pem"), "someone's file");
    EXPECT_FALSE(fs::exists(keys() / "public-taken.pem"));
    EXPECT_EQ(read_file(keys() / "public-taken.pub.pem"), "someone's public key");
}
#endif

}  // namespace
}  // namespace dorazo
