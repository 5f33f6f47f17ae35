/*
 * Maps an encoding's name, in any letter case, to its Windows code page by looking it up in a
 * fixed table of names and aliases.
 */
#include "app/code_page.h"

#include <algorithm>
#include <iterator>

#include "app/text.h"

namespace dorazo {

std::optional<unsigned> windows_code_page(std::string_view encoding_name) {
    struct Name {
        std::string_view name;
        unsigned code_page;
    };
    // The IANA names and the common aliases of the legacy encodings that
    // feeds are still served in.
    static constexpr Name names[] = {
        {"windows-874", 874},    {"tis-620", 874},        {"ibm866", 866},         {"cp866", 866},
        {"windows-1250", 1250},  {"cp1250", 1250},        {"windows-1251", 1251},  {"cp1251", 1251},
        {"windows-1252", 1252},  {"cp1252", 1252},        {"windows-1253", 1253},  {"cp1253", 1253},
        {"windows-1254", 1254},  {"cp1254", 1254},        {"windows-1255", 1255},  {"cp1255", 1255},
        {"windows-1256", 1256},  {"cp1256", 1256},        {"windows-1257", 1257},  {"cp1257", 1257},
        {"windows-1258", 1258},  {"cp1258", 1258},        {"koi8-r", 20866},       {"koi8-u", 21866},
        {"iso-8859-2", 28592},   {"iso-8859-3", 28593},   {"iso-8859-4", 28594},   {"iso-8859-5", 28595},
        {"iso-8859-6", 28596},   {"iso-8859-7", 28597},   {"iso-8859-8", 28598},   {"iso-8859-9", 28599},
        {"iso-8859-13", 28603},  {"iso-8859-15", 28605},  {"shift_jis", 932},      {"shift-jis", 932},
        {"sjis", 932},           {"windows-31j", 932},    {"euc-jp", 20932},       {"gb2312", 936},
        {"gbk", 936},            {"cp936", 936},          {"gb18030", 54936},      {"big5", 950},
        {"euc-kr", 949},         {"ks_c_5601-1987", 949}, {"macintosh", 10000},
    };
    // The name is lowercased but not trimmed, so " cp1251" has no match. Names absent from the
    // table, such as "utf-8" or "iso-8859-1", give none.
    const std::string lower = ascii_lower(encoding_name);
    // A linear search of a few dozen entries; no name appears twice, so the first match is the
    // only one.
    const auto found = std::find_if(std::begin(names), std::end(names), [&lower](const Name& n) { return n.name == lower; });
    if (found == std::end(names)) {
        return std::nullopt;
    }
    return found->code_page;
}

}  // namespace dorazo
