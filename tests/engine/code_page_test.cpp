// Legacy encodings by name, decoded through the Windows code pages.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/code_page.h"
#include "app/platform.h"

namespace dorazo {
namespace {

TEST(CodePage, names_in_any_case_and_their_aliases_find_the_code_page) {
    const struct {
        const char* name;
        std::optional<unsigned> expected;
    } cases[] = {
        {"windows-1251", 1251u}, {"WINDOWS-1251", 1251u}, {"cp1251", 1251u}, {"koi8-r", 20866u},
        {"Shift_JIS", 932u},     {"big5", 950u},          {"x-no-such-code", std::nullopt},
        {"windows-12510", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(windows_code_page(name), expected);
    }
}

TEST(CodePage, bytes_of_the_code_page_become_utf8_and_broken_ones_are_refused) {
    if (host_platform() != Platform::Windows) {
        GTEST_SKIP() << "the code pages are Windows' own; elsewhere the window's Qt decodes these encodings";
    }
    const struct {
        unsigned code_page;
        std::string bytes;
        std::optional<std::string> expected;
    } cases[] = {
        {1251, "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0", "Привет, мир"},
        {20866, "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {932, "\x93\xFA\x96\x7B", "日本"},
        {932, std::string("\x93", 1), std::nullopt},  // a lead byte without its trail byte
        {1251, "", ""},
    };
    for (const auto& [code_page, bytes, expected] : cases) {
        SCOPED_TRACE(code_page);
        EXPECT_EQ(utf8_from_code_page(code_page, bytes), expected);
    }
}

}  // namespace
}  // namespace dorazo
