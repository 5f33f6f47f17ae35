/*
 * Checks parse_csv on a table of inputs. CR LF, a lone CR and a lone LF each end a record. A blank
 * line gives an empty record, doubled quotes inside quotes become one quote, and a quote in
 * mid-field stays literal. An unclosed quote throws CsvError.
 */
#include <gtest/gtest.h>

#include "app/csv.h"

namespace dorazo {
namespace {

TEST(Csv, reads_records_across_line_end_conventions) {
    using Records = std::vector<CsvRecord>;
    const std::pair<const char*, Records> cases[] = {
        {"a,1\r\nb,2\rc,3\nd,4", Records{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"a,1\n", Records{{"a", "1"}}},
        {"", Records{}},
        {"\n", Records{{}}},
        {"a\n\nb", Records{{"a"}, {}, {"b"}}},
        {"\"x,y\",\"say \"\"hi\"\"\"", Records{{"x,y", "say \"hi\""}}},
        {",", Records{{"", ""}}},
        {"\"\"", Records{{""}}},
        {"a\"b,c", Records{{"a\"b", "c"}}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_csv(text), expected) << text;
    }
}

TEST(Csv, quoted_fields_run_on_past_line_ends) {
    EXPECT_EQ(parse_csv("\"a\r\nb\",1"), (std::vector<CsvRecord>{{"a\nb", "1"}}));
    // With the option off, the CR LF inside the quotes is dropped rather than kept as one newline.
    EXPECT_EQ(parse_csv("\"a\r\nb\",1", CsvOptions{false}), (std::vector<CsvRecord>{{"ab", "1"}}));
    EXPECT_THROW((void)parse_csv("\"open"), CsvError);
}

}  // namespace
}  // namespace dorazo
