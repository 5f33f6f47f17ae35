#include "tests/support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "app/log.h"
#include "app/md5.h"
#include "app/platform.h"
#include "app/settings.h"

namespace dorazo::test {

namespace {

// Values are UTF-8; on Windows they go into the wide environment, which the
// program reads (environment_variable) and a started process inherits.
void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    _wputenv_s(to_fs_path(name).c_str(), to_fs_path(value).c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unset_environment(const char* name) {
#ifdef _WIN32
    _wputenv_s(to_fs_path(name).c_str(), L"");
#else
    unsetenv(name);
#endif
}

int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

}  // namespace

ArchivePair archive_pair(unsigned seed) {
    std::mt19937 generator(seed);
    const auto entry = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(generator() & 0xFF);
        }
        return bytes;
    };
    std::vector<std::string> entries;
    for (int i = 0; i < 40; ++i) {
        entries.push_back(entry(100000 + (generator() % 100000)));
    }
    ArchivePair pair;
    for (const std::string& piece : entries) {
        pair.old_bytes += piece;
    }
    entries[5] = entry(120000);
    entries[30] = entry(90000);
    entries.insert(entries.begin() + 12, entry(70000));
    entries.erase(entries.begin() + 20);
    for (const std::string& piece : entries) {
        pair.new_bytes += piece;
    }
    return pair;
}

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll has an export Windows' has not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

void SandboxedTest::SetUp() {
    static std::atomic<int> counter{0};
    std::random_device random;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    sandbox_ = fs::temp_directory_path() /
               fmt::format("dorazo-{}-{}-{}-{:x}", info != nullptr ? info->name() : "test", counter++, process_id(),
                           random());
    fs::create_directories(home());
    saved_environment_.clear();
#ifdef _WIN32
    for (const char* name : {"HOME", "USERPROFILE", "APPDATA"}) {
#else
    for (const char* name : {"HOME"}) {
#endif
        saved_environment_.emplace_back(name, environment_variable(name));
        set_environment(name, from_fs_path(home()));
    }
}

void SandboxedTest::TearDown() {
    for (const auto& [name, value] : saved_environment_) {
        if (value) {
            set_environment(name.c_str(), *value);
        } else {
            unset_environment(name.c_str());
        }
    }
    saved_environment_.clear();
    std::error_code ignored;
    fs::permissions(sandbox_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(sandbox_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(sandbox_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(environment_variable(name_.c_str())) {
    if (value) {
        set_environment(name_.c_str(), *value);
    } else {
        unset_environment(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (saved_) {
        set_environment(name_.c_str(), *saved_);
    } else {
        unset_environment(name_.c_str());
    }
}

bool make_folder_link(const fs::path& link, const fs::path& target) {
    std::error_code error;
    fs::create_directories(link.parent_path(), error);
    fs::create_directory_symlink(target, link, error);
    return !error && fs::is_symlink(fs::symlink_status(link, error));
}

fs::path SandboxedTest::environment_config_dir() const {
    return to_fs_path(get_config_dir());
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string md5_upper(std::string_view bytes) { return md5_hex_upper(bytes); }

std::string md5_lower(std::string_view bytes) {
    std::string digest = md5_hex_upper(bytes);
    for (char& c : digest) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return digest;
}

void RecordingSink::record(std::string event) {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
}

void RecordingSink::update_progress_message(const std::string& message) { record("message:" + message); }

void RecordingSink::update_progress_bar(double progress) {
    {
        std::lock_guard guard(mutex_);
        progress_.push_back(progress);
    }
    record(fmt::format("progress:{}", progress));
}

void RecordingSink::show_error(const std::string& title, const std::string& message) {
    record("error:" + title + "|" + message);
    if (on_error) {
        on_error(title, message);
    }
}

void RecordingSink::enable_patch_button() { record("enable_patch"); }
void RecordingSink::disable_patch_button() { record("disable_patch"); }
void RecordingSink::enable_cancel_button() { record("enable_cancel"); }
void RecordingSink::disable_cancel_button() { record("disable_cancel"); }

std::vector<std::string> RecordingSink::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

std::vector<std::string> RecordingSink::messages() const {
    std::vector<std::string> result;
    for (const auto& event : events()) {
        if (event.rfind("message:", 0) == 0) {
            result.push_back(event.substr(8));
        }
    }
    return result;
}

std::vector<double> RecordingSink::progress() const {
    std::lock_guard guard(mutex_);
    return progress_;
}

std::vector<std::string> RecordingSink::errors() const {
    std::vector<std::string> result;
    for (const auto& event : events()) {
        if (event.rfind("error:", 0) == 0) {
            result.push_back(event.substr(6));
        }
    }
    return result;
}

#ifndef _WIN32
FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::runtime_error("getrlimit failed");
    }
    saved_soft_limit_ = limit.rlim_cur;
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::signal(SIGXFSZ, saved_handler_);
        throw std::runtime_error("setrlimit failed");
    }
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = saved_soft_limit_;  // back up to the earlier soft limit, never above the hard one
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, saved_handler_);
}
#endif

LogCapture::LogCapture()
    : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)), saved_level_(logger().level()) {
    sink_->set_formatter(make_record_formatter());
    logger().sinks().push_back(sink_);
    logger().set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto& sinks = logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger().set_level(static_cast<spdlog::level::level_enum>(saved_level_));
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        // "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message": the time is 23 characters.
        result.push_back(line.size() > 26 ? line.substr(26) : line);
    }
    return result;
}

bool LogCapture::contains(std::string_view level_and_message) const {
    for (const auto& message : messages()) {
        if (message == level_and_message) {
            return true;
        }
    }
    return false;
}

bool make_fifo(const fs::path& path) {
#ifdef _WIN32
    static_cast<void>(path);
    return false;
#else
    return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

TestServer::TestServer() {
#ifdef _WIN32
    // Wine's WinHTTP keeps idle connections open for half a minute after their
    // client is gone; on stop() each server worker would sit out its whole
    // keep-alive wait (5 s) on them. One second still covers back-to-back reuse.
    server_.set_keep_alive_timeout(1);
#endif
}

TestServer::~TestServer() {
    server_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TestServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket accepts connections once bound; wait for the loop anyway so stop() is never early.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool TestServer::start_on(int port) {
    if (!server_.bind_to_port("127.0.0.1", port)) {
        return false;
    }
    port_ = port;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string TestServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void TestServer::serve_folder(const fs::path& root) {
    server_.Get(R"(/(.*))", [root](const httplib::Request& request, httplib::Response& response) {
        const fs::path file = root / to_fs_path(request.matches[1].str());
        std::error_code error;
        if (!fs::is_regular_file(file, error)) {
            response.status = 404;
            return;
        }
        response.set_content(read_file(file), "application/octet-stream");
    });
}

}  // namespace dorazo::test
