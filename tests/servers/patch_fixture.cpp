#include "tests/servers/patch_fixture.h"

#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/platform.h"
#include "tests/servers/server_process.h"

namespace dorazo::test {

using namespace std::chrono_literals;

std::string filler(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 253 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return bytes;
}

void PatchFixture::SetUp() {
    SandboxedTest::SetUp();
    fs::create_directories(game());
    settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
    settings_->set("run_after_patch", 0);
    settings_->set("first_use", false);
    settings_->set("auto_split", 0);
    timings.cleanup_pause = 10ms;
    timings.retry_delays = {10ms, 10ms, 10ms};
    timings.retry_seed = 1;  // the same spread pauses every run
}

void PatchFixture::TearDown() {
    patcher_.reset();
    const fs::path sandbox_parent = sandbox().parent_path();
    SandboxedTest::TearDown();
    // A parameterised test's name holds a "/": its sandbox lies in a folder
    // of its own, left empty by the sandbox's removal (and shared by the
    // other parameters, hence removed only when empty).
    if (sandbox_parent != fs::temp_directory_path()) {
        std::error_code ignored;
        fs::remove(sandbox_parent, ignored);
    }
}

void PatchFixture::publish(const Client& client, const fs::path& server_dir) {
    const fs::path build = sandbox() / fmt::format("build-{}", builds_++);
    for (const auto& [path, bytes] : client) {
        write_file(build / to_fs_path(path), bytes);
    }
    // A second build here retires a file of a small client on purpose;
    // the runs never fetch the first-use file, so the clients leave it out.
    ASSERT_EQ(run({DORAZO_PUBLISH_EXE, "--quiet", "--allow-mass-retire", "--allow-incomplete", from_fs_path(build),
                   from_fs_path(server_dir)}),
              0)
        << "dorazo-publish failed";
}

RunResult PatchFixture::patch(const std::vector<std::string>& mirrors, ProgressSink& sink, bool digest_in_addresses) {
    patcher_ = std::make_unique<Patcher>(game(), *settings_, mirrors.front() + "viruro_rorovovu.csv", config_dir());
    patcher_->endpoints.patch_download_url = mirrors.front();
    patcher_->endpoints.patch_mirror_urls.assign(mirrors.begin() + 1, mirrors.end());
    patcher_->list_public_key.reset();
    patcher_->timings = timings;
    patcher_->digest_in_game_file_addresses = digest_in_addresses;
    return patcher_->run_patching_process(sink, 100);
}

void PatchFixture::expect_game_folder_equals(const Client& client) {
    std::set<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(game())) {
        const std::string path = item.path().lexically_relative(game()).generic_string();
        if (item.is_regular_file() && path != "eqhost.txt" && path != "eqclient.ini" && !path.ends_with(".archive")) {
            found.insert(path);
        }
    }
    std::set<std::string> expected;
    for (const auto& [path, bytes] : client) {
        expected.insert(path);
        if (fs::is_regular_file(game() / to_fs_path(path))) {
            EXPECT_TRUE(read_file(game() / to_fs_path(path)) == bytes) << path << " differs from the client published";
        }
    }
    EXPECT_EQ(found, expected);
}

void DownloadWatchingSink::update_download_progress(std::size_t files_done, std::size_t, std::uint64_t,
                                                    std::optional<std::uint64_t>) {
    if (files_done >= count_ && at_count_) {
        std::exchange(at_count_, nullptr)();
    }
}

}  // namespace dorazo::test
