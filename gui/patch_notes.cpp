#include "gui/patch_notes.h"

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "app/http_client.h"
#include "app/log.h"
#include "app/text.h"

namespace dorazo {

namespace {

using namespace std::chrono_literals;

struct FeedEntry {
    std::string link;
    std::string title;
};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// "atom:entry" and "entry" both name an Atom entry: Atom documents may bind
// the namespace to a prefix.
std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void append_character_data(const pugi::xml_node& node, std::string& text) {
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        } else if (child.type() == pugi::node_element) {
            append_character_data(child, text);
        }
    }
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
std::vector<FeedEntry> read_rss_items(const pugi::xml_node& rss) {
    std::vector<FeedEntry> entries;
    const pugi::xml_node channel = rss.child("channel");
    if (!channel) {
        throw std::runtime_error("the RSS feed has no channel");
    }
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
    return entries;
}

// Atom: the href of the entry's rel="alternate" link (a link without rel is
// an alternate one), else of its first link with an href.
std::vector<FeedEntry> read_atom_entries(const pugi::xml_node& feed) {
    std::vector<FeedEntry> entries;
    int position = 0;
    for (const pugi::xml_node& entry : feed.children()) {
        if (entry.type() != pugi::node_element || local_name(entry) != "entry") {
            continue;
        }
        ++position;
        pugi::xml_attribute alternate;
        pugi::xml_attribute first;
        for (const pugi::xml_node& link : entry.children()) {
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
        const pugi::xml_attribute href = alternate ? alternate : first;
        const pugi::xml_node title = child_by_local_name(entry, "title");
        if (!href) {
            throw std::runtime_error("feed entry " + std::to_string(position) + " has no link");
        }
        if (!title) {
            throw std::runtime_error("feed entry " + std::to_string(position) + " has no title");
        }
        entries.push_back({trimmed(href.value()), text_of(title)});
    }
    return entries;
}

std::vector<FeedEntry> read_feed(const std::string& body) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
    if (!parsed) {
        throw std::runtime_error(std::string("the feed is not valid XML: ") + parsed.description() + " at offset " +
                                 std::to_string(parsed.offset));
    }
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

}  // namespace

std::string fetch_patch_notes_html(const std::string& feed_url) {
    try {
        // The window waits for this while it is being built: keep it short.
        HttpRequestOptions options;
        options.connect_timeout = 5s;
        options.read_timeout = 10s;
        options.total_timeout = 10s;
        HttpClient client;
        const HttpResponse response = client.get(feed_url, options);

        const std::vector<FeedEntry> entries = read_feed(response.body);
        if (entries.empty()) {
            return "No patch notes to display.";
        }
        // Titles and links go in as the feed gives them: the forum's titles
        // may carry markup that the patch-notes area renders.
        std::string html = "<h2>Latest Patch Notes</h2>";
        for (const FeedEntry& entry : entries) {
            html += "<p><a href=\"" + entry.link + "\" target=\"_blank\">" + entry.title + "</a></p>";
        }
        return html;
    } catch (const std::exception& error) {
        logger().error("Failed to fetch patch notes: {}", error.what());
        return "Unable to fetch patch notes.";
    }
}

bool wiki_answers_ok(const std::string& status_url) {
    try {
        HttpRequestOptions options;
        options.connect_timeout = 5s;
        options.read_timeout = 5s;
        options.total_timeout = 5s;
        options.fail_on_error_status = false;
        HttpClient client;
        return client.get(status_url, options).status == 200;
    } catch (const std::exception& error) {
        logger().error("Error while checking wiki site status: {}", error.what());
        return false;
    }
}

}  // namespace dorazo
