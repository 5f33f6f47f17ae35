#pragma once
// A patch run against real servers: a client build published into a server
// folder with dorazo-publish, a game folder, and a Patcher pointed at the
// servers, with the checks that the game folder ends as the client published.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "patcher/engine_timings.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

namespace dorazo::test {

// The files of a client build: relative path to bytes.
using Client = std::map<std::string, std::string>;

// `size` bytes that differ with `seed` and compress badly.
[[nodiscard]] std::string filler(std::size_t size, char seed);

class PatchFixture : public SandboxedTest {
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }

    // Writes `client` as a client build in its own folder and publishes it
    // into `server_dir` with dorazo-publish, over whatever is there.
    void publish(const Client& client, const fs::path& server_dir);

    // A patch run from `mirrors` (base addresses, in order), with `timings`.
    RunResult patch(const std::vector<std::string>& mirrors, ProgressSink& sink, bool digest_in_addresses = true);

    // The game folder holds exactly `client`, byte for byte, besides the two
    // files every run writes and the retired files' archives.
    void expect_game_folder_equals(const Client& client);

    // The run's time limits: the waits between attempts are short, so that a
    // test of failures does not wait seconds for each.
    EngineTimings timings;

private:
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
    int builds_ = 0;
};

// Counts the downloads the run has ended and runs `at_count` once, on the
// run's thread, when `count` of them have.
class DownloadWatchingSink : public RecordingSink {
public:
    DownloadWatchingSink(std::size_t count, std::function<void()> at_count)
        : count_(count), at_count_(std::move(at_count)) {}
    void update_download_progress(std::size_t files_done, std::size_t, std::uint64_t,
                                  std::optional<std::uint64_t>) override;

private:
    std::size_t count_;
    std::function<void()> at_count_;
};

}  // namespace dorazo::test
