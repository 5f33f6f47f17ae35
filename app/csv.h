#pragma once
// A small CSV reader for the server's lists: commas between fields, double
// quotes around a field that holds commas, quotes or line ends, a doubled
// quote inside a quoted field standing for one.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dorazo {

class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using CsvRecord = std::vector<std::string>;

struct CsvOptions {
    // A quoted field that runs on past a line end keeps that line end as "\n"
    // (true), or continues on the next line with the line end dropped (false).
    bool keep_line_ends_in_quotes = true;
};

// Splits the text into records. CR LF, LF and CR each end a record outside
// quotes; a line end after the last record adds none. An empty line yields a
// record with no fields (callers decide whether that is an error). Throws
// CsvError for a quoted field still open at the end of the text.
[[nodiscard]] std::vector<CsvRecord> parse_csv(std::string_view text, const CsvOptions& options = {});

}  // namespace dorazo
