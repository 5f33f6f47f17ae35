// The release statement's form, the rules a verified statement must still
// pass, the record of the last accepted release, and the SHA-256 the
// statement names files by.
#include "app/release_statement.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "app/md5.h"
#include "app/sha256.h"
#include "app/text.h"
#include "patcher/pipelined_md5.h"
#include "patcher/release.h"
#include "tests/support/signed_release.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Builds a UTC instant from a civil date plus whole hours; at(2026, 3, 1, 12), for example, is
// midnight on 1 March 2026 plus twelve hours, which utc_text writes as "2026-03-01T12:00:00Z".
constexpr sys_seconds at(int year, unsigned month, unsigned day, int hours = 0) {
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) +
           std::chrono::hours(hours);
}

TEST(Sha256, matches_the_reference_vectors_whole_and_in_pieces) {
    // The third input is 56 bytes, so the 0x80 byte and the 8-byte length no longer fit in its
    // 64-byte block and the padding runs into a second block; the empty input hashes the padding
    // alone.
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(sha256_hex(text), digest) << text;
        Sha256 pieces;
        // Feeding one byte per update call makes Sha256 buffer partial blocks across calls, which
        // the whole-string sha256_hex never does, so a buffering error shows here.
        for (const char c : text) {
            pieces.update(&c, 1);
        }
        EXPECT_EQ(pieces.final_hex(), digest) << text;
    }
}

TEST(PipelinedMd5, gives_the_sha256_of_the_same_bytes_only_when_asked_and_starts_afresh_each_time) {
    std::string body;
    // Numbered lines are appended until the body reaches at least 3 MiB; the size is not a
    // multiple of 100000, so the last feed below is a short slice.
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) {
        body += "block " + std::to_string(i) + "\n";
    }
    PipelinedMd5 hasher;
    for (const bool with_sha256 : {true, false, true}) {
        // The first begin and feed leave stray bytes in the hasher; the second begin must drop
        // them, or the MD5 would not equal the body's alone.
        hasher.begin(with_sha256);
        hasher.feed("left over from a download that was abandoned");
        hasher.begin(with_sha256);
        for (std::size_t at = 0; at < body.size(); at += 100000) {
            hasher.feed(std::string_view(body).substr(at, 100000));
        }
        // The same hasher serves all three passes, so finish followed by begin must give a fresh
        // stream each time, with SHA-256 switched on, off and on again.
        const StreamDigests digests = hasher.finish();
        EXPECT_EQ(digests.md5, md5_hex_upper(body));
        // With with_sha256 false the field must be empty, not a digest computed anyway.
        EXPECT_EQ(digests.sha256, with_sha256 ? std::optional(sha256_hex(body)) : std::nullopt);
    }
}

// One file name holds a slash, a comma and a space, and only that entry carries a block index, so
// the writer's quoting and the optional "blocks" key are both exercised.
ReleaseStatement sample_statement() {
    ReleaseStatement statement;
    statement.sequence = 1754000000;
    statement.issued = at(2026, 3, 1, 12);
    // The "expires" text expected below is exactly seven days after "issued", so this test holds
    // only while RELEASE_VALIDITY is seven days.
    statement.expires = statement.issued + RELEASE_VALIDITY;
    statement.file_list = released_file_of("eqgame.exe,0123456789ABCDEF0123456789ABCDEF\n");
    statement.retired_list = released_file_of("");
    statement.files = {{"eqgame.exe", released_file_of("client")}, {"maps/b, c.txt", released_file_of("map")}};
    // A large file's entry pins its block index.
    statement.files.back().second.blocks = PinnedBlockIndex{16384, sha256_hex("index"), 148};
    return statement;
}

TEST(ReleaseStatement, is_written_in_the_agreed_form_and_reads_back_the_same) {
    const ReleaseStatement statement = sample_statement();
    const std::string text = release_statement_text(statement);
    // The keys in their order, as the tests' own writer (and other tools) make them.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "sequence", "issued", "expires", "file_list",
                                              "retired_list", "files"}));
    EXPECT_EQ(json["type"], "dorazo-release-statement");
    EXPECT_EQ(json["issued"], "2026-03-01T12:00:00Z");
    EXPECT_EQ(json["expires"], "2026-03-08T12:00:00Z");
    EXPECT_EQ(json["file_list"]["name"], std::string(CSV_FILENAME));
    EXPECT_EQ(json["retired_list"]["name"], std::string(ARC_FILENAME));
    EXPECT_EQ(json["files"]["maps/b, c.txt"]["sha256"], sha256_hex("map"));
    EXPECT_EQ(json["files"]["maps/b, c.txt"]["blocks"].dump(),
              fmt::format(R"({{"size":16384,"sha256":"{}","length":148}})", sha256_hex("index")));
    // An entry without a pinned index must leave out the key altogether rather than write it as
    // null.
    EXPECT_FALSE(json["files"]["eqgame.exe"].contains("blocks"));

    const ReleaseStatement read = parse_release_statement(text);
    EXPECT_EQ(read.sequence, statement.sequence);
    EXPECT_EQ(read.issued, statement.issued);
    EXPECT_EQ(read.expires, statement.expires);
    EXPECT_EQ(read.file_list, statement.file_list);
    EXPECT_EQ(read.retired_list, statement.retired_list);
    EXPECT_EQ(read.files, statement.files);
    // Writing what was read must give the same bytes again, so one statement has exactly one text.
    EXPECT_EQ(release_statement_text(read), text);
}

TEST(ReleaseStatement, a_statement_the_tests_write_from_the_agreed_form_reads) {
    const std::string list = "a.txt,0123456789ABCDEF0123456789ABCDEF\r\n";
    // The statement is built by the tests' own writer, not by release_statement_text, so reading
    // it checks that both sides agree on the form; the lists keep their CRLF line ends, and each
    // released file must equal released_file_of of those exact bytes.
    const std::string text = test::statement_text(list, "old.txt\r\n", [](const std::string&) { return "a"; },
                                                  test::Release{.sequence = 7});
    const ReleaseStatement read = parse_release_statement(text);
    EXPECT_EQ(read.sequence, 7u);
    EXPECT_EQ(read.file_list, released_file_of(list));
    EXPECT_EQ(read.retired_list, released_file_of("old.txt\r\n"));
    EXPECT_EQ(read.files, (std::vector<std::pair<std::string, ReleasedFile>>{{"a.txt", released_file_of("a")}}));
}

// `text` with its first `from` replaced by `to`.
std::string replaced_once(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    // EXPECT rather than ASSERT, because the helper returns a value; on a miss the text comes back
    // unchanged, and the case goes on with it.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(ReleaseStatement, anything_but_the_agreed_form_is_refused_with_the_reason) {
    const nlohmann::ordered_json good = nlohmann::ordered_json::parse(release_statement_text(sample_statement()));
    const auto changed = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
        nlohmann::ordered_json copy = good;
        change(copy);
        // dump(2) gives indented text with ": " after each key; the spliced cases below search
        // this same text for "\"size\": " and "\"files\": {".
        return copy.dump(2);
    };
    // Duplicate keys can only be made by editing the raw text, since an object holds a key once;
    // given twice, the later sequence is the largest uint64, which would replace the real one if
    // the parser kept the last value.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"not JSON", "{\"type\": ", "not JSON"},
        {"a JSON array", "[]", "not a release statement"},
        {"a signed file list", "eqgame.exe,0123456789ABCDEF0123456789ABCDEF\n", "not JSON"},
        {"another type", changed([](nlohmann::ordered_json& j) { j["type"] = "dorazo-release"; }), "not a release statement"},
        {"no type", changed([](nlohmann::ordered_json& j) { j.erase("type"); }), "not a release statement"},
        {"a later version", changed([](nlohmann::ordered_json& j) { j["version"] = 2; }), "version 2"},
        {"a negative sequence", changed([](nlohmann::ordered_json& j) { j["sequence"] = -1; }), "\"sequence\""},
        {"a sequence as text", changed([](nlohmann::ordered_json& j) { j["sequence"] = "5"; }), "\"sequence\""},
        {"a fractional sequence", changed([](nlohmann::ordered_json& j) { j["sequence"] = 5.5; }), "\"sequence\""},
        {"no expiry", changed([](nlohmann::ordered_json& j) { j.erase("expires"); }), "\"expires\""},
        {"a local time", changed([](nlohmann::ordered_json& j) { j["expires"] = "2026-03-08T12:00:00+01:00"; }), "\"expires\""},
        {"a date alone", changed([](nlohmann::ordered_json& j) { j["issued"] = "2026-03-01"; }), "\"issued\""},
        {"the 30th of February", changed([](nlohmann::ordered_json& j) { j["issued"] = "2026-02-30T00:00:00Z"; }), "\"issued\""},
        {"an expiry before the issue",
         changed([](nlohmann::ordered_json& j) { j["expires"] = "2026-02-28T12:00:00Z"; }), "expires before it was issued"},
        {"the two lists swapped",
         changed([](nlohmann::ordered_json& j) { std::swap(j["file_list"], j["retired_list"]); }), "does not name"},
        {"a list under another name",
         changed([](nlohmann::ordered_json& j) { j["file_list"]["name"] = "other.csv"; }), "does not name viruro_rorovovu.csv"},
        {"an uppercase SHA-256",
         changed([](nlohmann::ordered_json& j) { j["file_list"]["sha256"] = ascii_upper(j["file_list"]["sha256"].get<std::string>()); }),
         "64 lowercase hexadecimal digits"},
        {"a short SHA-256", changed([](nlohmann::ordered_json& j) { j["files"]["eqgame.exe"]["sha256"] = "abc"; }), "eqgame.exe"},
        {"an MD5 where the SHA-256 goes",
         changed([](nlohmann::ordered_json& j) { j["files"]["eqgame.exe"]["sha256"] = "0123456789abcdef0123456789abcdef"; }),
         "eqgame.exe"},
        {"a negative size", changed([](nlohmann::ordered_json& j) { j["retired_list"]["size"] = -1; }), "\"size\""},
        {"a block index as a number",
         changed([](nlohmann::ordered_json& j) { j["files"]["maps/b, c.txt"]["blocks"] = 5; }), "not an object"},
        {"a block index without its length",
         changed([](nlohmann::ordered_json& j) { j["files"]["maps/b, c.txt"]["blocks"].erase("length"); }),
         "the block index of the file maps/b, c.txt has no \"length\""},
        {"a block index with a short SHA-256",
         changed([](nlohmann::ordered_json& j) { j["files"]["maps/b, c.txt"]["blocks"]["sha256"] = "ab"; }),
         "the SHA-256 of the block index"},
        {"a block size of zero",
         changed([](nlohmann::ordered_json& j) { j["files"]["maps/b, c.txt"]["blocks"]["size"] = 0; }),
         "block size"},
        {"no files", changed([](nlohmann::ordered_json& j) { j.erase("files"); }), "\"files\""},
        {"files as a list", changed([](nlohmann::ordered_json& j) { j["files"] = nlohmann::ordered_json::array(); }), "\"files\""},
        // A key given twice: the JSON library would keep the last value.
        {"the sequence twice",
         replaced_once(good.dump(2), "\"expires\"", "\"sequence\": 18446744073709551615, \"expires\""),
         "the key \"sequence\" is given twice"},
        {"a file named twice",
         replaced_once(good.dump(2), "\"files\": {",
                       "\"files\": {\"eqgame.exe\": {\"sha256\": \"" + sha256_hex("other") + "\", \"size\": 5}, "),
         "the key \"eqgame.exe\" is given twice"},
        {"a size twice", replaced_once(good.dump(2), "\"size\": ", "\"size\": 1, \"size\": "),
         "the key \"size\" is given twice"},
    };
    // A case passes only when parsing throws std::runtime_error whose message contains the
    // expected fragment; returning normally is reported as "taken", and an exception of another
    // type escapes the loop and fails the test.
    for (const auto& [name, text, reason] : cases) {
        SCOPED_TRACE(name);
        try {
            (void)parse_release_statement(text);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
}

// Only YYYY-MM-DDTHH:MM:SSZ is read: a four-digit year, two-digit fields, a literal T and a final
// Z; the date is checked against the calendar, so 29 February passes in 2028 and fails in 2027.
TEST(ReleaseStatement, times_are_utc_to_the_second_in_one_form_only) {
    EXPECT_EQ(utc_text(at(2026, 12, 31, 23) + 59min + 59s), "2026-12-31T23:59:59Z");
    EXPECT_EQ(utc_text(at(2028, 2, 29)), "2028-02-29T00:00:00Z");
    EXPECT_EQ(parse_utc_text("2028-02-29T00:00:00Z"), at(2028, 2, 29));
    // One second after the epoch reads as sys_seconds(1s), so no local offset is applied.
    EXPECT_EQ(parse_utc_text("1970-01-01T00:00:01Z"), sys_seconds(1s));
    for (const char* text : {"2027-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z",
                             "2026-01-01T00:60:00Z", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00", "2026-1-01T00:00:00Z",
                             "+026-01-01T00:00:00Z", "2026-01-01T00:00:0xZ", ""}) {
        // An impossible or malformed text yields nullopt rather than a normalised time; hour 24,
        // for example, is not carried over into the next day.
        EXPECT_EQ(parse_utc_text(text), std::nullopt) << text;
    }
}

// The result is the larger of last + 1 and the clock in Unix seconds: no last, or last 5, gives
// the clock; last equal to the clock gives clock + 1; clock + 100 gives clock + 101.
TEST(ReleaseStatement, a_new_sequence_follows_the_last_and_is_never_below_the_clock) {
    const sys_seconds now = at(2026, 3, 1);
    const auto seconds = static_cast<std::uint64_t>(now.time_since_epoch().count());
    EXPECT_EQ(next_release_sequence(std::nullopt, now), seconds);
    EXPECT_EQ(next_release_sequence(5, now), seconds) << "a folder made afresh still publishes above the players";
    EXPECT_EQ(next_release_sequence(seconds, now), seconds + 1) << "two publishes in one second";
    EXPECT_EQ(next_release_sequence(seconds + 100, now), seconds + 101);
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(next_release_sequence(last - 1, now), last);
    // last + 1 would overflow at the largest uint64, so no sequence is given instead.
    EXPECT_EQ(next_release_sequence(last, now), std::nullopt) << "the sequence never wraps to a small number";
}

// release_refusal returns nullopt to take the statement, or else a reason, judged against the last
// accepted sequence and statement digest and against the expiry.
TEST(ReleaseRules, a_verified_statement_is_taken_only_when_newer_or_the_same_and_not_expired) {
    const sys_seconds now = at(2026, 3, 5);
    ReleaseStatement statement = sample_statement();  // issued on 1 March, expires on 8 March
    statement.sequence = 10;
    // An AcceptedRelease with sequence 10 and this digest counts as the same release as the
    // statement; another digest at sequence 10 is other content.
    const std::string digest = sha256_hex("the statement's bytes");
    struct Case {
        std::string name;
        std::optional<AcceptedRelease> last;
        sys_seconds expires;
        std::optional<std::string> refusal;  // a part of it; nullopt: taken
    };
    const std::vector<Case> cases = {
        {"the first release this player sees", std::nullopt, statement.expires, std::nullopt},
        {"a newer release", AcceptedRelease{9, sha256_hex("older")}, statement.expires, std::nullopt},
        {"the same release again", AcceptedRelease{10, digest}, statement.expires, std::nullopt},
        {"an older release", AcceptedRelease{11, sha256_hex("newer")}, statement.expires, "older than the release 11"},
        {"the same sequence with other content", AcceptedRelease{10, sha256_hex("other")}, statement.expires,
         "other content"},
        {"expired within the allowance for a fast clock", std::nullopt, now - CLOCK_SKEW_ALLOWANCE, std::nullopt},
        {"expired a second past the allowance", std::nullopt, now - CLOCK_SKEW_ALLOWANCE - 1s,
         "expired at " + utc_text(now - CLOCK_SKEW_ALLOWANCE - 1s)},
        {"the same release again, now expired", AcceptedRelease{10, digest}, now - 1h, "expired at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement is reused across the cases and only its expiry changes; expiring exactly
        // CLOCK_SKEW_ALLOWANCE before now is still taken and one second more is refused, so the
        // edge is inclusive.
        statement.expires = c.expires;
        const std::optional<std::string> refusal = release_refusal(statement, digest, c.last, now);
        if (!c.refusal) {
            EXPECT_EQ(refusal, std::nullopt);
        } else {
            ASSERT_TRUE(refusal.has_value());
            // The refusal is matched by substring, so only the named part of each reason is fixed.
            EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << *refusal;
        }
    }
}

// The fixture gives each test its own sandbox folder, so the record's path starts out absent.
class AcceptedReleaseRecord : public test::SandboxedTest {};

TEST_F(AcceptedReleaseRecord, is_kept_whole_and_an_unreadable_one_stops_everything_with_its_name) {
    const fs::path path = sandbox() / "release_state.json";
    // With no file there is no record and no exception: nothing has been accepted yet.
    EXPECT_EQ(load_accepted_release(path), std::nullopt);
    const AcceptedRelease release{1754000000, sha256_hex("statement")};
    save_accepted_release(path, release);
    // Saving then loading gives back the same sequence and digest.
    EXPECT_EQ(load_accepted_release(path), release);

    // An empty, truncated, wrongly typed or incomplete record must throw and name the file, not
    // read as absent: a nullopt record is treated as no earlier release, under which
    // release_refusal takes any unexpired sequence.
    for (const char* text : {"", "{", "[]", "{\"sequence\": -1, \"statement_sha256\": \"x\"}",
                             "{\"sequence\": 5}", "{\"sequence\": 5, \"statement_sha256\": \"abc\"}"}) {
        SCOPED_TRACE(text);
        test::write_file(path, text);
        try {
            (void)load_accepted_release(path);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& error) {
            // Only the file name is required in the message, so it is matched as a substring of
            // what().
            EXPECT_NE(std::string(error.what()).find("release_state.json"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace dorazo
