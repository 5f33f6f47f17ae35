#include "gui/patch_notes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QStringDecoder>
#include <pugixml.hpp>

#include "app/code_page.h"
#include "app/http_client.h"
#include "app/log.h"
#include "app/text.h"
#include "gui/site_requests.h"

namespace dorazo {

namespace {

using namespace std::chrono_literals;

struct FeedEntry {
    std::string link;
    std::string title;
};

struct Feed {
    std::vector<FeedEntry> entries;
    std::string page;  // the feed's own web page ("" when it names none)
};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// "atom:entry" and "entry" both name an Atom entry: Atom documents may bind
// the namespace to a prefix.
std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Walks the tree without recursion: the depth was bounded once, but a walk
// of its own keeps the stack flat whatever the document holds.
void append_character_data(const pugi::xml_node& node, std::string& text) {
    struct Collector : pugi::xml_tree_walker {
        std::string* text = nullptr;
        bool for_each(pugi::xml_node& child) override {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                *text += child.value();
            }
            return true;
        }
    } collector;
    collector.text = &text;
    pugi::xml_node walked = node;
    walked.traverse(collector);
}

// All character data below `node` without the white space around it, entities
// already decoded by the parser: a title written as "&lt;b&gt;" comes back as "<b>".
std::string text_of(const pugi::xml_node& node) {
    std::string text;
    append_character_data(node, text);
    return trimmed(text);
}

pugi::xml_node child_by_local_name(const pugi::xml_node& parent, std::string_view name) {
    for (const pugi::xml_node& child : parent.children()) {
        if (child.type() == pugi::node_element && local_name(child) == name) {
            return child;
        }
    }
    return {};
}

// RSS 2.0: rss/channel/item with <link> and <title> (unprefixed: the
// "atom:link" some forums add to items is a different element).
Feed read_rss_items(const pugi::xml_node& rss) {
    Feed feed;
    std::vector<FeedEntry>& entries = feed.entries;
    const pugi::xml_node channel = rss.child("channel");
    if (!channel) {
        throw std::runtime_error("the RSS feed has no channel");
    }
    feed.page = text_of(channel.child("link"));
    int position = 0;
    for (const pugi::xml_node& item : channel.children("item")) {
        ++position;
        const pugi::xml_node link = item.child("link");
        const pugi::xml_node title = item.child("title");
        if (!link) {
            throw std::runtime_error("feed entry " + std::to_string(position) + " has no link");
        }
        if (!title) {
            throw std::runtime_error("feed entry " + std::to_string(position) + " has no title");
        }
        entries.push_back({text_of(link), text_of(title)});
    }
    return feed;
}

// The href of `parent`'s rel="alternate" link (a link without rel is an
// alternate one), else of its first link with an href.
pugi::xml_attribute alternate_link(const pugi::xml_node& parent) {
    pugi::xml_attribute alternate;
    pugi::xml_attribute first;
    for (const pugi::xml_node& link : parent.children()) {
        if (link.type() != pugi::node_element || local_name(link) != "link") {
            continue;
        }
        const pugi::xml_attribute href = link.attribute("href");
        if (!href) {
            continue;
        }
        if (!first) {
            first = href;
        }
        const std::string_view rel = link.attribute("rel").value();
        if (!alternate && (rel.empty() || rel == "alternate")) {
            alternate = href;
        }
    }
    return alternate ? alternate : first;
}

// Atom: the href of the entry's rel="alternate" link (a link without rel is
// an alternate one), else of its first link with an href.
Feed read_atom_entries(const pugi::xml_node& root) {
    Feed feed;
    if (const pugi::xml_attribute page = alternate_link(root)) {
        feed.page = trimmed(page.value());
    }
    int position = 0;
    for (const pugi::xml_node& entry : root.children()) {
        if (entry.type() != pugi::node_element || local_name(entry) != "entry") {
            continue;
        }
        ++position;
        const pugi::xml_attribute href = alternate_link(entry);
        const pugi::xml_node title = child_by_local_name(entry, "title");
        if (!href) {
            throw std::runtime_error("feed entry " + std::to_string(position) + " has no link");
        }
        if (!title) {
            throw std::runtime_error("feed entry " + std::to_string(position) + " has no title");
        }
        feed.entries.push_back({trimmed(href.value()), text_of(title)});
    }
    return feed;
}

// The encoding named by the XML declaration, in lower case; "" when there is none.
std::string declared_encoding(std::string_view body) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        body.remove_prefix(3);
    }
    if (body.substr(0, 5) != "<?xml") {
        return {};
    }
    const std::string_view declaration = body.substr(0, body.find("?>"));
    const auto key = declaration.find("encoding");
    if (key == std::string_view::npos) {
        return {};
    }
    const auto open = declaration.find_first_of("\"'", key);
    if (open == std::string_view::npos) {
        return {};
    }
    const auto close = declaration.find(declaration[open], open + 1);
    if (close == std::string_view::npos) {
        return {};
    }
    std::string name(declaration.substr(open + 1, close - open - 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// The XML reader knows only the Unicode encodings and ISO-8859-1; a feed in
// any other declared encoding is decoded to UTF-8 here first, or refused:
// read as UTF-8 it would show every title as replacement characters.
struct FeedText {
    std::string bytes;
    pugi::xml_encoding encoding = pugi::encoding_auto;
};

FeedText decoded_feed(std::string body) {
    const std::string name = declared_encoding(body);
    static constexpr std::string_view known[] = {"",       "utf-8",  "utf8",     "utf-16",   "utf-16le", "utf-16be",
                                                 "utf-32", "utf-32le", "utf-32be", "iso-8859-1", "latin1",
                                                 "iso_8859-1", "us-ascii", "ascii"};
    if (std::find(std::begin(known), std::end(known), name) != std::end(known)) {
        return {std::move(body), pugi::encoding_auto};
    }
    QStringDecoder decoder(name.c_str());
    if (!decoder.isValid()) {
        // Qt without ICU (the Windows build) knows no legacy encodings; the
        // system's code pages do.
        const auto code_page = windows_code_page(name);
        if (!code_page) {
            throw std::runtime_error("the feed's encoding " + name + " cannot be decoded");
        }
        auto text = utf8_from_code_page(*code_page, body);
        if (!text) {
            throw std::runtime_error("the feed is not valid " + name);
        }
        return {std::move(*text), pugi::encoding_utf8};
    }
    const QString text = decoder.decode(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
    if (decoder.hasError()) {
        throw std::runtime_error("the feed is not valid " + name);
    }
    // Told UTF-8 outright, the reader no longer looks at the declaration.
    return {text.toStdString(), pugi::encoding_utf8};
}

// Longer than any forum's title or post address: a longer title is cut and a
// longer address left out, so that no paragraph takes long to lay out.
constexpr std::size_t MAX_TITLE_CHARACTERS = 300;
constexpr std::size_t MAX_LINK_BYTES = 8192;

// Deeper nesting than any feed needs; a walk of a deeper tree, here or in the
// patch-notes area, could run out of stack.
constexpr int MAX_FEED_DEPTH = 64;

void check_depth(pugi::xml_document& document) {
    struct DepthCheck : pugi::xml_tree_walker {
        bool too_deep = false;
        bool for_each(pugi::xml_node&) override {
            too_deep = depth() >= MAX_FEED_DEPTH;
            return !too_deep;
        }
    } check;
    document.traverse(check);
    if (check.too_deep) {
        throw std::runtime_error("the feed nests elements deeper than " + std::to_string(MAX_FEED_DEPTH));
    }
}

Feed read_feed(std::string body) {
    const FeedText feed = decoded_feed(std::move(body));
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(feed.bytes.data(), feed.bytes.size(), pugi::parse_default, feed.encoding);
    if (!parsed) {
        throw std::runtime_error(std::string("the feed is not valid XML: ") + parsed.description() + " at offset " +
                                 std::to_string(parsed.offset));
    }
    check_depth(document);
    const pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) == "rss") {
        return read_rss_items(root);
    }
    if (local_name(root) == "feed") {
        return read_atom_entries(root);
    }
    throw std::runtime_error("the document is neither an RSS nor an Atom feed (root element <" +
                             std::string(root.name()) + ">)");
}

// Text for HTML: the characters that would start markup or end an
// attribute's value stand as their entities, so the notes area shows exactly
// the text (a forum's titles are plain text, whatever characters they hold).
std::string escaped_html(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// At most `limit` characters of UTF-8 text, cut before a whole character and
// ended with an ellipsis when anything was cut.
std::string shortened(std::string_view text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U;
        if (starts_character && characters++ == limit - 1 && at + 1 < text.size()) {
            std::size_t end = at + 1;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
                ++end;
            }
            if (end < text.size()) {
                return std::string(text.substr(0, end)) + "\xE2\x80\xA6";  // U+2026
            }
        }
    }
    return std::string(text);
}

bool is_web_address(std::string_view address) {
    const auto starts = [address](std::string_view scheme) {
        return address.size() > scheme.size() &&
               std::equal(scheme.begin(), scheme.end(), address.begin(),
                          [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    };
    return starts("https://") || starts("http://");
}

// The heading, a paragraph with a link for each entry in feed order, at most
// MAX_PATCH_NOTES_ENTRIES of them, and a link to the feed's page for the rest.
// Bounded so that the notes area lays it out in a few milliseconds, whatever
// the feed holds: a few hundred short paragraphs.
std::string notes_html(const Feed& feed) {
    std::string html = "<h2>Latest Patch Notes</h2>";
    const std::size_t shown = std::min(feed.entries.size(), MAX_PATCH_NOTES_ENTRIES);
    for (std::size_t index = 0; index < shown; ++index) {
        const FeedEntry& entry = feed.entries[index];
        const std::string title = escaped_html(shortened(entry.title, MAX_TITLE_CHARACTERS));
        // An address longer than any post's leads nowhere: the title stands alone.
        html += entry.link.size() > MAX_LINK_BYTES
                    ? "<p>" + title + "</p>"
                    : "<p><a href=\"" + escaped_html(entry.link) + "\" target=\"_blank\">" + title + "</a></p>";
    }
    if (shown < feed.entries.size() && is_web_address(feed.page) && feed.page.size() <= MAX_LINK_BYTES) {
        html += "<p><a href=\"" + escaped_html(feed.page) + "\" target=\"_blank\">More patch notes on the forum</a></p>";
    }
    return html;
}

}  // namespace

std::string fetch_patch_notes_html(const std::string& feed_url, const std::function<bool()>& stop_requested) {
    try {
        const HttpRequestOptions options = site_request_options(10s, stop_requested);
        HttpClient client;
        std::string body;
        bool too_large = false;
        try {
            (void)client.get_streamed(
                feed_url,
                [&](std::string_view block) {
                    too_large = body.size() + block.size() > MAX_FEED_BYTES;
                    if (!too_large) {
                        body.append(block);
                    }
                    return !too_large;
                },
                options);
        } catch (const HttpError& error) {
            if (!too_large) {
                throw;
            }
        }
        if (too_large) {
            throw std::runtime_error("the feed is larger than " + std::to_string(MAX_FEED_BYTES) + " bytes");
        }

        const Feed feed = read_feed(std::move(body));
        if (feed.entries.empty()) {
            return "No patch notes to display.";
        }
        return notes_html(feed);
    } catch (const std::exception& error) {
        if (stop_requested && stop_requested()) {
            return "Unable to fetch patch notes.";  // nobody is left to read them
        }
        logger().error("Failed to fetch patch notes: {}", error.what());
        return "Unable to fetch patch notes.";
    }
}

bool wiki_answers_ok(const std::string& status_url, const std::function<bool()>& stop_requested) {
    try {
        HttpRequestOptions options = site_request_options(5s, stop_requested);
        options.fail_on_error_status = false;
        HttpClient client;
        return client.get(status_url, options).status == 200;
    } catch (const std::exception& error) {
        if (stop_requested && stop_requested()) {
            return false;  // the window closed: no failure of the wiki
        }
        logger().error("Error while checking wiki site status: {}", error.what());
        return false;
    }
}

}  // namespace dorazo
