/*
 * Splits CSV text into records in one pass over its characters, a quote flag choosing between
 * quoted-field and plain handling. The end_record lambda closes the current field and record and
 * resets the per-record state; it runs at each unquoted line end and once after the loop for a
 * last record with no line end. A quote still open at the end raises CsvError.
 */
#include "app/csv.h"

namespace dorazo {

std::vector<CsvRecord> parse_csv(std::string_view text, const CsvOptions& options) {
    std::vector<CsvRecord> records;
    CsvRecord record;
    std::string field;
    bool in_quotes = false;
    bool field_started = false;  // the record has at least one field (a comma or a character seen)
    // Counts every line end, those inside quoted fields too, so the error names the line where the
    // text ran out.
    std::size_t line = 1;

    auto end_record = [&] {
        if (field_started) {
            record.push_back(std::move(field));
        }
        records.push_back(std::move(record));
        record = CsvRecord{};
        field.clear();
        field_started = false;
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool line_end = c == '\r' || c == '\n';
        // CR LF is one line end of two characters, so the LF is skipped with it; inside quotes it
        // becomes a single "\n".
        const std::size_t line_end_size = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else if (line_end) {
                if (options.keep_line_ends_in_quotes) {
                    field += '\n';
                }
                i += line_end_size - 1;
                ++line;
            } else {
                field += c;
            }
            continue;
        }
        if (line_end) {
            end_record();
            i += line_end_size - 1;
            ++line;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            field_started = true;
        } else if (c == '"' && field.empty()) {
            in_quotes = true;
            field_started = true;
        } else {
            field += c;
            field_started = true;
        }
    }
    if (in_quotes) {
        throw CsvError("unexpected end of data: a quoted field is still open at line " + std::to_string(line));
    }
    // A trailing line end already ran end_record and reset field_started, so it adds no empty
    // record here.
    if (field_started || !record.empty()) {
        end_record();
    }
    return records;
}

}  // namespace dorazo
