// The platform-neutral part of starting programs.
#include "app/process.h"

namespace dorazo {

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (i == 0) {
            // The runtime reads the program name up to the closing quote, with
            // no escapes at all.
            line += '"';
            line += argument;
            line += '"';
            continue;
        }
        line += ' ';
        const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        if (quoted) {
            line += '"';
        }
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Backslashes before a quote are doubled, and the quote escaped.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        // Trailing backslashes are doubled only where a closing quote follows.
        line.append(quoted ? backslashes * 2 : backslashes, '\\');
        if (quoted) {
            line += '"';
        }
    }
    return line;
}

}  // namespace dorazo
