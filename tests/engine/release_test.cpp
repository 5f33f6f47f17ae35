// Whole patch runs of a build that carries the operator's key, against a
// server folder signed the way dorazo-publish signs it: a release statement
// beside the lists. Each attack below is what someone who answers in the
// patch server's place (or a mirror) can do with bytes the operator really
// signed; none of them may change what the player has.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/csv.h"
#include "app/platform.h"
#include "app/sha256.h"
#include "app/text.h"
#include "app/signature.h"
#include "tests/engine/demo_run_fixture.h"
#include "tests/support/signed_release.h"

namespace dorazo::test {
namespace {

namespace fs = std::filesystem;
using Clock = ReleaseClock;
using Events = std::vector<std::string>;

// The key as a Patcher takes it.
std::string patcher_key(const SigningKey& key) { return key.public_key(); }

Events without_progress(const Events& events) {
    Events result;
    std::copy_if(events.begin(), events.end(), std::back_inserter(result),
                 [](const std::string& event) { return event.rfind("progress:", 0) != 0; });
    return result;
}

bool has(const Events& events, std::string_view event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

bool any_error_dialog(const Events& events) {
    return std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.rfind("error:", 0) == 0; });
}

// `from`'s bytes over `to` (MinGW's copy_file takes any two files for the
// same one and refuses to copy over an existing file).
void copy_over(const fs::path& from, const fs::path& to) { write_file(to, read_file(from)); }

// Every name in the folder that ends in ".archive".
std::vector<std::string> archived_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".archive") {
            names.push_back(fs::relative(entry.path(), folder).generic_string());
        }
    }
    return names;
}

bool log_has_error_containing(const LogCapture& log, std::string_view start, std::string_view part) {
    const auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.rfind(start, 0) == 0 && m.find(part) != std::string::npos;
    });
}

class SignedRunTest : public DemoRunTest {
protected:
    void SetUp() override {
        DemoRunTest::SetUp();
        patcher().list_public_key = patcher_key(key_);
    }

    // The server folder and the game directory as generated, no state kept
    // by earlier runs, and the Patcher anew.
    void start_over() {
        (void)demo::generate_demo(sandbox() / "demo", generate_options());
        fs::remove_all(config_dir());
        rebuild_patcher();
        patcher().list_public_key = patcher_key(key_);
    }

    void sign(const Release& release) { sign_release(server_dir(), key_, release); }
    void sign(std::uint64_t sequence) { sign(Release{.sequence = sequence}); }

    // A new build of one listed file on the server, its row changed to match,
    // signed as release `sequence`.
    void publish_new_build_of(const std::string& path, std::uint64_t sequence) {
        const std::string content = "build " + std::to_string(sequence) + " of " + path;
        write_file(server_dir() / path, content);
        const fs::path list = server_dir() / CSV_FILENAME;
        std::string text;
        for (const CsvRecord& row : parse_csv(read_file(list))) {
            text += row.at(0) + "," + (row.at(0) == path ? md5_upper(content) : row.at(1)) + "\r\n";
        }
        write_file(list, text);
        sign(sequence);
    }

    Events run() {
        RecordingSink sink;
        patcher().run_patching_process(sink, 100);
        return without_progress(sink.events());
    }

    void expect_completed(const Events& events) {
        EXPECT_FALSE(any_error_dialog(events)) << fmt::format("{}", fmt::join(events, "\n"));
        EXPECT_EQ(events.back(), "message:Completed");
    }

    // A run that refused the release at its start: the dialog of a failed
    // file list naming the reason, "Error", no "Completed", and the log names
    // the reason too.
    void expect_refused_before_anything(const Events& events, const LogCapture& log, std::string_view reason) {
        const std::string dialog = "error:Error|Failed to download the file list.\n\n";
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& event) {
            return event.starts_with(dialog) && event.find(reason) != std::string::npos;
        })) << "no dialog naming \"" << reason << "\": " << fmt::format("{}", fmt::join(events, "\n"));
        EXPECT_TRUE(has(events, "message:Error"));
        EXPECT_FALSE(has(events, "message:Completed"));
        EXPECT_TRUE(log_has_error_containing(log, "ERROR - Failed to download the latest file list: ", reason))
            << "no error naming \"" << reason << "\"";
    }

    SigningKey key_ = SigningKey::generate();
};

TEST_F(SignedRunTest, each_newer_release_is_taken_and_the_same_one_again_too) {
    sign(1);
    expect_completed(run());
    EXPECT_EQ(file_digests(game_dir()).at(first_file(demo::DemoFile::State::outdated).path),
              first_file(demo::DemoFile::State::outdated).digest);

    const std::string changed = first_file(demo::DemoFile::State::up_to_date).path;
    publish_new_build_of(changed, 2);
    expect_completed(run());
    EXPECT_EQ(read_file(game_dir() / changed), "build 2 of " + changed);

    expect_completed(run());  // the same statement again
    sign(3);                  // a refresh: the same lists, a later sequence and expiry
    expect_completed(run());
    sign(Release{.sequence = 4, .issued = Clock::now() - std::chrono::days(7) - std::chrono::minutes(2)});
    expect_completed(run());  // expired two minutes ago: within the allowance for a clock that is fast
}

// Each case prepares the server (and, through honest runs, the player's
// state); the run that follows must refuse the release and change nothing.
TEST_F(SignedRunTest, a_release_other_than_the_latest_signed_one_changes_nothing) {
    const std::string changed = first_file(demo::DemoFile::State::up_to_date).path;
    const Clock::time_point eight_days_ago = Clock::now() - std::chrono::days(8);
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string reason;  // a part of the logged reason
    };
    const std::vector<Case> cases = {
        {"no release statement",
         [this] {
             sign(1);
             fs::remove(server_dir() / RELEASE_STATEMENT_FILENAME);
         },
         std::string(RELEASE_STATEMENT_FILENAME)},
        {"a statement signed by another key",
         [this] { sign_release(server_dir(), SigningKey::generate(), Release{}); },
         "not signed by the operator's key"},
        {"a statement of another kind",
         [this] { sign(Release{.type = "dorazo-something-else"}); }, "not a release statement"},
        {"the empty retired-file list of a first publish served as the file list",
         [this] {
             write_file(server_dir() / ARC_FILENAME, "");
             sign(1);
             const std::string list(CSV_FILENAME);
             const std::string retired(ARC_FILENAME);
             copy_over(server_dir() / retired, server_dir() / list);
             copy_over(server_dir() / (retired + ".sig"), server_dir() / (list + ".sig"));
         },
         "not the one the release statement names"},
        {"the file list of an earlier publish beside the latest statement",
         [this, &changed] {
             sign(1);
             const std::string list(CSV_FILENAME);
             const std::string earlier = read_file(server_dir() / list);
             const std::string earlier_signature = read_file(server_dir() / (list + ".sig"));
             publish_new_build_of(changed, 2);
             write_file(server_dir() / list, earlier);
             write_file(server_dir() / (list + ".sig"), earlier_signature);
         },
         "not the one the release statement names"},
        {"an earlier release replayed whole",
         [this, &changed] {
             sign(1);
             expect_completed(run());
             const fs::path copy = sandbox() / "release-1";
             fs::copy(server_dir(), copy, fs::copy_options::recursive);
             publish_new_build_of(changed, 2);
             expect_completed(run());
             fs::remove_all(server_dir());
             fs::copy(copy, server_dir(), fs::copy_options::recursive);
         },
         "older than"},
        {"the same sequence again with other content",
         [this, &changed] {
             sign(5);
             expect_completed(run());
             publish_new_build_of(changed, 5);
         },
         "other content"},
        {"a frozen release past its expiry",
         [this, &eight_days_ago] { sign(Release{.issued = eight_days_ago}); },
         "expired at " + utc(eight_days_ago + std::chrono::days(7))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        c.prepare();
        const auto before = file_digests(game_dir());
        const fs::path local_list = config_dir() / CSV_FILENAME;
        const std::string list_before = fs::exists(local_list) ? read_file(local_list) : "";

        LogCapture log;
        const Events events = run();

        expect_refused_before_anything(events, log, c.reason);
        EXPECT_EQ(file_digests(game_dir()), before) << "the game directory was changed";
        EXPECT_EQ(fs::exists(local_list) ? read_file(local_list) : "", list_before) << "the local list was changed";
    }
}

TEST_F(SignedRunTest, a_retired_file_list_other_than_the_signed_one_renames_nothing) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"the file list served as the retired-file list",
         [this] {
             sign(1);
             const std::string list(CSV_FILENAME);
             const std::string retired(ARC_FILENAME);
             copy_over(server_dir() / list, server_dir() / retired);
             copy_over(server_dir() / (list + ".sig"), server_dir() / (retired + ".sig"));
         }},
        {"the retired-file list of an earlier publish",
         [this] {
             const std::string retired(ARC_FILENAME);
             write_file(server_dir() / retired, "eqgame.exe\r\n");
             sign(1);
             const std::string earlier = read_file(server_dir() / retired);
             const std::string earlier_signature = read_file(server_dir() / (retired + ".sig"));
             write_file(server_dir() / retired, layout().retired_path + "\r\n");
             sign(2);
             write_file(server_dir() / retired, earlier);
             write_file(server_dir() / (retired + ".sig"), earlier_signature);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        c.prepare();

        LogCapture log;
        const Events events = run();

        EXPECT_TRUE(any_error_dialog(events)) << fmt::format("{}", fmt::join(events, "\n"));
        EXPECT_FALSE(has(events, "message:Completed"));
        EXPECT_EQ(archived_names(game_dir()), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(game_dir() / "eqgame.exe"));
        EXPECT_TRUE(fs::exists(game_dir() / layout().retired_path));
    }
}

TEST_F(SignedRunTest, a_download_the_statement_does_not_describe_is_not_installed) {
    const demo::DemoFile& missing = first_file(demo::DemoFile::State::missing);
    const std::vector<std::pair<std::string, Release>> cases = {
        {"another SHA-256 (the MD5 of the list matches)",
         Release{.other_sha256 = {{missing.path, sha256_hex("another build")}}}},
        {"another size", Release{.other_size = {{missing.path, static_cast<std::uint64_t>(missing.size) - 1}}}},
    };
    for (const auto& [name, release] : cases) {
        // Staged by a failed earlier run, the file matches the list's MD5: it
        // must still match the statement, as a download must.
        for (const bool left_staged : {false, true}) {
            SCOPED_TRACE(name + (left_staged ? ", left staged by an earlier run" : ""));
            start_over();
            sign(release);
            if (left_staged) {
                write_file(staging() / missing.path, read_file(server_dir() / missing.path));
            }

            LogCapture log;
            const Events events = run();

            EXPECT_TRUE(has(events, "error:Error|Failed to download some files: ['" + missing.path + "']"))
                << fmt::format("{}", fmt::join(events, "\n"));
            EXPECT_FALSE(fs::exists(game_dir() / missing.path));
            EXPECT_FALSE(fs::exists(staging() / missing.path));
            if (left_staged) {
                EXPECT_TRUE(log.contains("INFO - Removing " + from_fs_path(to_fs_path(missing.path).make_preferred()) +
                                         ", staged by an earlier run: it matches the file list's MD5 but not the "
                                         "size and SHA-256 of the release statement."));
            }
        }
    }
}

// A signed list whose two rows name one file: both would be fetched, and
// whichever finished last would be installed. The run refuses the list,
// naming both rows, and installs nothing.
TEST_F(SignedRunTest, a_signed_list_with_two_rows_for_one_file_installs_nothing) {
    const demo::DemoFile& outdated = first_file(demo::DemoFile::State::outdated);
    const demo::DemoFile& missing = first_file(demo::DemoFile::State::missing);
    std::vector<std::string> aliases = {"./" + outdated.path};
    if (const std::size_t slash = outdated.path.find('/'); slash != std::string::npos) {
        aliases.push_back(std::string(outdated.path).insert(slash, "/"));  // "sounds//x.wav"
    }
    if (host_platform() == Platform::Windows) {
        aliases.push_back(ascii_upper(outdated.path));  // one file there, whatever the case
    }
    for (const std::string& alias : aliases) {
        SCOPED_TRACE(alias);
        start_over();
        const fs::path list = server_dir() / CSV_FILENAME;
        const std::vector<CsvRecord> rows = parse_csv(read_file(list));
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const CsvRecord& r) { return r.at(0) == outdated.path; });
        ASSERT_NE(row, rows.end());
        write_file(list, read_file(list) + alias + "," + md5_upper("another build") + "\r\n");
        sign(1);

        const Events events = run();

        EXPECT_TRUE(has(events, fmt::format("error:Error|An error occurred: Failed to check file status: rows {} ({}) "
                                            "and {} ({}) of the file list name the same file, so the list is refused",
                                            row - rows.begin() + 1, outdated.path, rows.size() + 1, alias)))
            << fmt::format("{}", fmt::join(events, "\n"));
        EXPECT_TRUE(has(events, "message:Error"));
        EXPECT_FALSE(has(events, "message:Completed"));
        EXPECT_EQ(file_digests(game_dir()).at(outdated.path), pristine().at(outdated.path));
        EXPECT_FALSE(fs::exists(game_dir() / missing.path));
    }
}

// An operator moves to a new key by shipping a patcher that carries the old
// key and the new one: it takes releases signed with either, while a patcher
// that carries only the new key refuses the old one's.
TEST_F(SignedRunTest, a_build_with_two_keys_takes_releases_signed_with_either_and_one_without_the_old_key_refuses_it) {
    const SigningKey old_key = SigningKey::generate();
    const SigningKey new_key = SigningKey::generate();
    struct Case {
        std::string name;
        ListPublicKeys carried;
        const SigningKey* signer;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"old and new, signed with the old key", ListPublicKeys({old_key.public_key(), new_key.public_key()}), &old_key,
         true},
        {"old and new, signed with the new key", ListPublicKeys({old_key.public_key(), new_key.public_key()}), &new_key,
         true},
        {"the new key alone, signed with the new key", ListPublicKeys(new_key.public_key()), &new_key, true},
        {"the new key alone, signed with the old key", ListPublicKeys(new_key.public_key()), &old_key, false},
    };
    for (const auto& [name, carried, signer, taken] : cases) {
        SCOPED_TRACE(name);
        start_over();
        patcher().list_public_key = carried;
        sign_release(server_dir(), *signer, Release{.sequence = 1});

        LogCapture log;
        const Events events = run();

        if (taken) {
            expect_completed(events);
            EXPECT_EQ(file_digests(game_dir()).at(first_file(demo::DemoFile::State::outdated).path),
                      first_file(demo::DemoFile::State::outdated).digest);
        } else {
            expect_refused_before_anything(events, log, "is not signed by the operator's key");
            EXPECT_FALSE(fs::exists(game_dir() / first_file(demo::DemoFile::State::missing).path));
        }
    }
}

// The downloads' figures as the window and dorazo-patch receive them.
class DownloadFiguresSink : public RecordingSink {
public:
    struct Figures {
        std::size_t files_done = 0;
        std::size_t files_total = 0;
        std::uint64_t bytes_done = 0;
        std::optional<std::uint64_t> bytes_total;
        friend bool operator==(const Figures&, const Figures&) = default;
    };

    void update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                                  std::optional<std::uint64_t> bytes_total) override {
        std::lock_guard guard(mutex_);
        figures_.push_back({files_done, files_total, bytes_done, bytes_total});
    }

    // From the download threads.
    void update_download_length(unsigned /*slot*/, std::uint64_t bytes) override {
        std::lock_guard guard(mutex_);
        lengths_.insert(bytes);
    }

    [[nodiscard]] std::vector<Figures> figures() const {
        std::lock_guard guard(mutex_);
        return figures_;
    }
    [[nodiscard]] std::set<std::uint64_t> lengths() const {
        std::lock_guard guard(mutex_);
        return lengths_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Figures> figures_;
    std::set<std::uint64_t> lengths_;
};

std::string text_of(const std::vector<DownloadFiguresSink::Figures>& figures) {
    std::string text;
    for (const auto& [files_done, files_total, bytes_done, bytes_total] : figures) {
        text += fmt::format("{}/{} files, {} of {} bytes\n", files_done, files_total, bytes_done,
                            bytes_total ? std::to_string(*bytes_total) : std::string("?"));
    }
    return text;
}

TEST_F(SignedRunTest, the_downloads_report_the_release_statements_byte_total_from_their_start) {
    const std::vector<std::pair<std::string, bool>> cases = {{"a build with the operator's key", true},
                                                             {"a build without a key", false}};
    for (const auto& [name, keyed] : cases) {
        SCOPED_TRACE(name);
        start_over();
        if (!keyed) {
            patcher().list_public_key.reset();
        }
        // The files the run fetches get sizes unlike each other, so that no
        // total worked out from the files done so far comes out right by chance.
        std::uint64_t fetched_bytes = 0;
        std::size_t fetched_files = 0;
        std::set<std::uint64_t> fetched_sizes;
        std::string list;
        for (const demo::DemoFile& file : layout().files) {
            std::string digest = file.digest;
            if (file.state != demo::DemoFile::State::up_to_date && file.path != "eqlsUIConfig.ini") {
                ++fetched_files;
                const std::string content(fetched_files * fetched_files * 3001, static_cast<char>('a' + fetched_files));
                write_file(server_dir() / file.path, content);
                digest = md5_upper(content);
                fetched_bytes += content.size();
                fetched_sizes.insert(content.size());
            }
            list += file.path + "," + digest + "\r\n";
        }
        write_file(server_dir() / CSV_FILENAME, list);
        sign(1);  // the statement gives every file's size
        ASSERT_GE(fetched_files, 3u);

        DownloadFiguresSink sink;
        patcher().run_patching_process(sink, 100);
        expect_completed(without_progress(sink.events()));

        // The run's download calls (the first-use file's, then the game
        // files'), each from its first report, with nothing done, on.
        const std::vector<DownloadFiguresSink::Figures> figures = sink.figures();
        std::vector<std::vector<DownloadFiguresSink::Figures>> calls;
        for (const DownloadFiguresSink::Figures& step : figures) {
            if (step.files_done == 0) {
                calls.emplace_back();
            }
            ASSERT_FALSE(calls.empty()) << text_of(figures);
            calls.back().push_back(step);
        }
        ASSERT_FALSE(calls.empty());
        const std::optional<std::uint64_t> total = keyed ? std::optional(fetched_bytes) : std::nullopt;
        EXPECT_EQ(calls.back().front(), (DownloadFiguresSink::Figures{0, fetched_files, 0, total})) << text_of(figures);
        EXPECT_EQ(calls.back().back(),
                  (DownloadFiguresSink::Figures{fetched_files, fetched_files, fetched_bytes, total}))
            << text_of(figures);
        // Each download's length reaches the sink too (dorazo-patch counts the
        // bytes of the downloads under way with it).
        const std::set<std::uint64_t> lengths = sink.lengths();
        EXPECT_TRUE(std::includes(lengths.begin(), lengths.end(), fetched_sizes.begin(), fetched_sizes.end()))
            << fmt::format("{}", fmt::join(lengths, ", "));
        // Every call gives its own total from its first report on: what it went on to stage.
        for (const auto& call : calls) {
            for (const DownloadFiguresSink::Figures& step : call) {
                EXPECT_EQ(step.bytes_total, keyed ? std::optional(call.back().bytes_done) : std::nullopt)
                    << text_of(figures);
            }
        }
    }
}

// A run against a loopback server whose answers for some addresses the test
// writes itself; every other address is the demo server folder's file.
class ServedRunTest : public SignedRunTest {
protected:
    // A Patcher of the server, with or without the key.
    std::unique_ptr<Patcher> patcher_of(TestServer& server, bool keyed) {
        const std::string list_url = server.url("/" + std::string(CSV_FILENAME));
        auto own = std::make_unique<Patcher>(game_dir(), settings(), list_url, config_dir());
        own->endpoints = patcher().endpoints;
        own->endpoints.patch_download_url = server.url("/");
        own->today = patcher().today;
        if (keyed) {
            own->list_public_key = patcher_key(key_);
        } else {
            own->list_public_key.reset();
        }
        return own;
    }

    static Events run_with(Patcher& patcher) {
        RecordingSink sink;
        patcher.run_patching_process(sink, 100);
        return without_progress(sink.events());
    }
};

TEST_F(ServedRunTest, a_signed_retired_file_list_is_read_as_utf8_whatever_the_server_declares) {
    const std::string name = "caf\xC3\xA9.txt";  // "café.txt" in UTF-8
    for (const std::string content_type : {"text/csv; charset=windows-1252", "text/csv", "text/plain; charset=iso-8859-1",
                                           "text/csv; charset=utf-8", "application/octet-stream"}) {
        SCOPED_TRACE(content_type);
        start_over();
        write_file(server_dir() / ARC_FILENAME, name + "\r\n");
        sign(1);
        write_file(game_dir() / to_fs_path(name), "retired");
        TestServer server;
        const std::string retired = read_file(server_dir() / ARC_FILENAME);
        server.server().Get("/" + std::string(ARC_FILENAME),
                            [&](const httplib::Request&, httplib::Response& response) {
                                response.set_content(retired, content_type);
                            });
        server.serve_folder(server_dir());
        server.start();
        auto patcher = patcher_of(server, true);

        expect_completed(run_with(*patcher));
        EXPECT_TRUE(fs::exists(game_dir() / to_fs_path(name + ".archive")));
        EXPECT_FALSE(fs::exists(game_dir() / to_fs_path(name)));
    }
}

// Bodies that never end: the patcher stops receiving soon after the most it
// accepts, keeps no more than that, and refuses the run.
TEST_F(ServedRunTest, an_endless_statement_or_list_is_refused_after_a_bounded_number_of_bytes) {
    // What the socket buffers of both ends may hold when the patcher stops reading.
    const std::uint64_t slack = 16 * 1024 * 1024;
    const std::string retired_name(ARC_FILENAME);
    struct Case {
        std::string path;
        bool keyed;
        std::uint64_t most_accepted;  // 0: the size the statement gives
    };
    const std::vector<Case> cases = {
        {"/" + std::string(RELEASE_STATEMENT_FILENAME), true, MAX_RELEASE_STATEMENT_SIZE},
        {"/" + std::string(CSV_FILENAME), true, 0},
        {"/" + retired_name, true, 0},
        {"/" + std::string(CSV_FILENAME), false, MAX_FILE_LIST_SIZE},
        {"/" + retired_name, false, MAX_RETIRED_LIST_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.keyed ? " with a key" : " without a key"));
        start_over();
        sign(1);
        const std::uint64_t bound =
            c.most_accepted != 0 ? c.most_accepted
            : c.path == "/" + retired_name ? fs::file_size(server_dir() / ARC_FILENAME)
                                           : fs::file_size(server_dir() / CSV_FILENAME);
        // Stops on its own at four times the bound, so that a patcher that
        // takes everything ends too.
        const std::uint64_t cap = 4 * std::max<std::uint64_t>(bound, 16 * 1024 * 1024);
        std::atomic<std::uint64_t> sent{0};
        TestServer server;
        server.server().Get(c.path, [&](const httplib::Request&, httplib::Response& response) {
            // Not a text type: the test server would gzip a text type for a
            // list request, and `sent` would count the bytes before the
            // coding, far more than the socket buffers hold.
            response.set_chunked_content_provider("application/octet-stream", [&](std::size_t,
                                                                                  httplib::DataSink& sink) {
                static const std::string block = [] {
                    std::string rows;
                    while (rows.size() < 64 * 1024) {
                        rows += "a.txt,0123456789ABCDEF0123456789ABCDEF\r\n";
                    }
                    return rows;
                }();
                if (sent.load() >= cap) {
                    sink.done();
                    return true;
                }
                sent += block.size();
                return sink.write(block.data(), block.size());
            });
        });
        server.serve_folder(server_dir());
        server.start();
        auto patcher = patcher_of(server, c.keyed);

        const Events events = run_with(*patcher);

        EXPECT_TRUE(any_error_dialog(events)) << fmt::format("{}", fmt::join(events, "\n"));
        EXPECT_FALSE(has(events, "message:Completed"));
        EXPECT_LE(sent.load(), bound + slack);
        EXPECT_EQ(archived_names(game_dir()), std::vector<std::string>{});
        // Nothing of the body was kept: the folder holds its usual small files only.
        for (const auto& entry : fs::recursive_directory_iterator(config_dir())) {
            if (entry.is_regular_file()) {
                EXPECT_LE(entry.file_size(), std::max<std::uint64_t>(bound, 1024 * 1024)) << entry.path();
            }
        }
    }
}

TEST_F(ServedRunTest, the_comparison_reads_the_list_that_was_checked_not_what_is_on_disk_afterwards) {
    sign(1);
    TestServer server;
    server.serve_folder(server_dir());
    server.start();
    auto patcher = patcher_of(server, true);
    ASSERT_TRUE(patcher->get_latest_file_list());

    // Something changes the local copy between the check and the comparison:
    // a list that names nothing would leave every outdated file as it is.
    write_file(config_dir() / CSV_FILENAME, "eqgame.exe," + md5_upper(read_file(game_dir() / "eqgame.exe")) + "\r\n");
    RecordingSink sink;
    const FileStatus status = patcher->check_file_status(sink);

    ASSERT_FALSE(status.failure) << *status.failure;
    std::vector<std::string> changed;
    for (const FileEntry& entry : status.changed) {
        changed.push_back(entry.path);
    }
    EXPECT_NE(std::find(changed.begin(), changed.end(), first_file(demo::DemoFile::State::outdated).path),
              changed.end());
    EXPECT_EQ(patcher->get_expected_hash(first_file(demo::DemoFile::State::outdated).path),
              first_file(demo::DemoFile::State::outdated).digest);
}

}  // namespace
}  // namespace dorazo::test
