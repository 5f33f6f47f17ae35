/*
 * Creates the process-wide logger once, on first call, and supplies the formatter for its records.
 * A custom '*' flag writes the level names the log uses, so trace and debug both appear as DEBUG
 * and warn as WARNING.
 */
#include "app/log.h"

#include <spdlog/pattern_formatter.h>

namespace dorazo {

namespace {

// Level names as the log has always written them (spdlog says "warning", "critical").
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& dest) override {
        // NOTSET remains only for a level that no case matches, such as spdlog's off.
        std::string_view name = "NOTSET";
        switch (message.level) {
        case spdlog::level::trace:
        case spdlog::level::debug: name = "DEBUG"; break;
        case spdlog::level::info: name = "INFO"; break;
        case spdlog::level::warn: name = "WARNING"; break;
        case spdlog::level::err: name = "ERROR"; break;
        case spdlog::level::critical: name = "CRITICAL"; break;
        default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

}  // namespace

spdlog::logger& logger() {
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static spdlog::logger instance = [] {
        spdlog::logger created("dorazo");
        created.set_level(spdlog::level::warn);
        created.flush_on(spdlog::level::trace);  // every record reaches the file at once
        return created;
    }();
    return instance;
}

std::unique_ptr<spdlog::formatter> make_record_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, which compiles the pattern and would
    // otherwise not recognise '*'.
    formatter->add_flag<LevelNameFlag>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    return formatter;
}

}  // namespace dorazo
