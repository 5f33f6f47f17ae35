// The patch-notes feed and the wiki check against a real loopback server.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui/patch_notes.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TestServer;

// Wraps the given items in an RSS 2.0 channel whose own link is the forum's category page; the
// large-feed test expects that channel link as the target of the closing "more patch notes"
// paragraph.
std::string rss(const std::string& items) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Patch Notes</title>)"
           "<link>https://forums.example/c/announcements/patch-notes/15</link>" +
           items + "</channel></rss>";
}

// Every item carries the same fixed pubDate, and no expected HTML in these tests contains a date,
// so the notes show only title and link.
std::string item(const std::string& title, const std::string& link) {
    return "<item><title>" + title + "</title><link>" + link + "</link><pubDate>Mon, 01 Jan 2024 00:00:00 +0000</pubDate></item>";
}

// Each test gets its own loopback server and a log capture that records from fixture construction
// on, so log_ sees everything the fetch logs.
class PatchNotesTest : public ::testing::Test {
protected:
    // Serves `body` as the feed and returns what the patch-notes area would show.
    std::string fetch(const std::string& body, int status = 200) {
        // Body and status are captured by copy, so the handler never refers to fetch's arguments,
        // and the route is registered before start because the server is only started afterwards.
        server_.server().Get("/feed.rss", [body, status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/rss+xml");
        });
        server_.start();
        // The result is either a heading followed by paragraphs or one of the plain messages, such
        // as "Unable to fetch patch notes.", that the failure tests compare against.
        return fetch_patch_notes_html(server_.url("/feed.rss"));
    }

    TestServer server_;
    LogCapture log_;
};

TEST_F(PatchNotesTest, three_entries_become_heading_and_three_paragraphs_in_feed_order) {
    // The newline and spaces between items must not reach the output: the expected HTML joins the
    // paragraphs with nothing between them, in the feed's order.
    const std::string html = fetch(rss(item("Patch 3", "https://forums.example/t/3") + "\n  " +
                                       item("Patch 2", "https://forums.example/t/2") + "\n  " +
                                       item("Patch 1", "https://forums.example/t/1")));
    EXPECT_EQ(html,
              "<h2>Latest Patch Notes</h2>"
              "<p><a href=\"https://forums.example/t/3\" target=\"_blank\">Patch 3</a></p>"
              "<p><a href=\"https://forums.example/t/2\" target=\"_blank\">Patch 2</a></p>"
              "<p><a href=\"https://forums.example/t/1\" target=\"_blank\">Patch 1</a></p>");
}

TEST_F(PatchNotesTest, titles_and_links_are_escaped_so_the_notes_show_the_titles_text) {
    // What forums send: plain-text titles with their markup characters
    // escaped for XML; decoded, they are text to show, never markup to obey.
    const struct {
        // The title as it appears in the XML, before the feed parser decodes its entities or
        // CDATA.
        std::string title_in_feed;
        std::string link_in_feed;
        // The link is re-escaped for an attribute: a quote in the sixth case becomes &quot;, so it
        // cannot end the href early and add an onclick attribute.
        std::string expected_paragraph;
    } cases[] = {
        {"&lt;b&gt;New&lt;/b&gt; zones &amp; items", "https://forums.example/t/9?a=1&amp;b=2",
         "<p><a href=\"https://forums.example/t/9?a=1&amp;b=2\" target=\"_blank\">&lt;b&gt;New&lt;/b&gt; zones &amp; items</a></p>"},
        {"<![CDATA[<i>Hotfix</i>]]>", "https://forums.example/t/8",
         "<p><a href=\"https://forums.example/t/8\" target=\"_blank\">&lt;i&gt;Hotfix&lt;/i&gt;</a></p>"},
        {"Fix: damage &lt; 10 when level &lt;5", "https://forums.example/t/7",
         "<p><a href=\"https://forums.example/t/7\" target=\"_blank\">Fix: damage &lt; 10 when level &lt;5</a></p>"},
        // Escaped twice by the forum: the player sees the entity's text, as the forum sent it.
        {"Caf&amp;eacute; &amp;nbsp;opens", "https://forums.example/t/4",
         "<p><a href=\"https://forums.example/t/4\" target=\"_blank\">Caf&amp;eacute; &amp;nbsp;opens</a></p>"},
        {"&lt;img width=400 height=300&gt;", "https://forums.example/t/6\" onclick=\"x",
         "<p><a href=\"https://forums.example/t/6&quot; onclick=&quot;x\" target=\"_blank\">&lt;img width=400 height=300&gt;</a></p>"},
        {"Say \"hi\" &amp; 'bye'", "https://forums.example/t/5",
         "<p><a href=\"https://forums.example/t/5\" target=\"_blank\">Say &quot;hi&quot; &amp; &#39;bye&#39;</a></p>"},
    };
    // Each case gets its own route /0, /1, ...; the counter is reset below so the second loop
    // fetches the same numbers in the same order the routes were registered.
    int path = 0;
    for (const auto& entry : cases) {
        server_.server().Get("/" + std::to_string(path++), [&entry](const httplib::Request&, httplib::Response& response) {
            response.set_content(rss(item(entry.title_in_feed, entry.link_in_feed)), "application/rss+xml");
        });
    }
    // All routes are registered before the single start.
    server_.start();
    path = 0;
    for (const auto& [title, link, paragraph] : cases) {
        // SCOPED_TRACE labels any failure with the case's feed title.
        SCOPED_TRACE(title);
        EXPECT_EQ(fetch_patch_notes_html(server_.url("/" + std::to_string(path++))), "<h2>Latest Patch Notes</h2>" + paragraph);
    }
}

TEST_F(PatchNotesTest, a_feed_of_tens_of_thousands_of_entries_shows_the_first_two_hundred_and_a_link_to_the_rest) {
    // 47,255 entries in 3.9 MB: within the feed's bounds, far beyond what a
    // forum sends. The notes keep the first 200, newest first as the feed gives them.
    std::string items;
    // Each entry is about 80 bytes, so 47,255 of them stay under MAX_FEED_BYTES, as the assertion
    // below checks; the cut therefore comes from the entry limit and not from the size limit.
    for (int i = 0; i < 47255; ++i) {
        const std::string n = std::to_string(i);
        items += "<item><title>Patch " + n + "</title><link>https://forums.example/t/" + n + "</link></item>";
    }
    ASSERT_LT(rss(items).size(), MAX_FEED_BYTES);
    const std::string html = fetch(rss(items));
    std::size_t paragraphs = 0;
    // Searching again from at + 1 moves past each match; no title contains "<p>", so every hit is
    // a paragraph opening.
    for (std::size_t at = html.find("<p>"); at != std::string::npos; at = html.find("<p>", at + 1)) {
        ++paragraphs;
    }
    // The extra paragraph is the closing link to the forum page, not an entry.
    EXPECT_EQ(paragraphs, MAX_PATCH_NOTES_ENTRIES + 1);
    // Entries 0 through 199 are the first 200; matching up to "</a></p>" keeps "Patch 19" from
    // matching inside a longer number.
    EXPECT_NE(html.find(">Patch 199</a></p>"), std::string::npos);
    EXPECT_EQ(html.find(">Patch 200</a></p>"), std::string::npos);
    // The feed's own page holds the rest.
    EXPECT_TRUE(html.ends_with("<p><a href=\"https://forums.example/c/announcements/patch-notes/15\" target=\"_blank\">"
                               "More patch notes on the forum</a></p>"))
        << html.substr(html.size() - 300);
}

TEST_F(PatchNotesTest, a_title_longer_than_a_forum_allows_is_cut_at_a_whole_character) {
    // 299 letters and then two-byte characters: the cut never splits one.
    const std::string long_title = std::string(299, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(3'000'000, 'y');
    const std::string html = fetch(rss(item(long_title, "https://forums.example/t/1")));
    // The kept text is the 299 letters and the first two-byte character, followed by a three-byte
    // sequence marking the cut; the rest of the title, about 3 MB, is dropped.
    EXPECT_EQ(html, "<h2>Latest Patch Notes</h2><p><a href=\"https://forums.example/t/1\" target=\"_blank\">" +
                        std::string(299, 'x') + "\xC3\xA9\xE2\x80\xA6</a></p>");
}

TEST_F(PatchNotesTest, a_feed_without_entries_shows_no_patch_notes_and_logs_nothing) {
    // An empty channel is not an error: it yields the "nothing to display" message and no log
    // line.
    EXPECT_EQ(fetch(rss("")), "No patch notes to display.");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PatchNotesTest, an_entry_without_a_title_fails_the_whole_feed) {
    const std::string html = fetch(rss(item("Patch 2", "https://forums.example/t/2") +
                                       "<item><link>https://forums.example/t/1</link></item>"));
    EXPECT_EQ(html, "Unable to fetch patch notes.");
    // Entries are counted from 1, so the second item is reported as entry 2, and one bad entry
    // discards the valid one before it.
    EXPECT_TRUE(log_.contains("ERROR - Failed to fetch patch notes: feed entry 2 has no title"));
}

TEST_F(PatchNotesTest, an_atom_feed_uses_the_alternate_link_of_each_entry) {
    // The first entry has an escaped title marked type="html" and a rel="self" link that is
    // skipped; the second entry's link has no rel and is still used.
    const std::string html = fetch(
        R"(<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom"><title>Notes</title>)"
        R"(<entry><title type="html">Patch &lt;em&gt;2&lt;/em&gt;</title><link rel="self" href="https://forums.example/self/2"/>)"
        R"(<link rel="alternate" href="https://forums.example/t/2"/></entry>)"
        R"(<entry><title>Patch 1</title><link href="https://forums.example/t/1"/></entry></feed>)");
    EXPECT_EQ(html,
              "<h2>Latest Patch Notes</h2>"
              "<p><a href=\"https://forums.example/t/2\" target=\"_blank\">Patch &lt;em&gt;2&lt;/em&gt;</a></p>"
              "<p><a href=\"https://forums.example/t/1\" target=\"_blank\">Patch 1</a></p>");
}

TEST_F(PatchNotesTest, a_feed_that_cannot_be_fetched_or_read_is_an_error) {
    // Each case must log exactly one message beginning with the given text; the rest of the
    // message is not compared.
    const struct {
        const char* path;
        const char* expected_log_start;
    } cases[] = {
        {"/missing.rss", "ERROR - Failed to fetch patch notes: "},
        {"/html", "ERROR - Failed to fetch patch notes: the document is neither an RSS nor an Atom feed"},
        {"/broken", "ERROR - Failed to fetch patch notes: the feed is not valid XML"},
        {"/deep-xml", "ERROR - Failed to fetch patch notes: the feed nests elements deeper than 64"},
        {"/huge", "ERROR - Failed to fetch patch notes: the feed is larger than"},
        {"/unknown-encoding", "ERROR - Failed to fetch patch notes: the feed's encoding x-no-such-code cannot be decoded"},
    };
    // A title nesting 100,000 elements.
    std::string xml_nest;
    // 100,000 levels of nesting, far past the limit of 64 named in the expected message.
    for (int i = 0; i < 100000; ++i) {
        xml_nest += "<b>";
    }
    for (int i = 0; i < 100000; ++i) {
        xml_nest += "</b>";
    }
    server_.server().Get("/deep-xml", [xml_nest](const httplib::Request&, httplib::Response& response) {
        response.set_content(rss("<item><title>" + xml_nest + "</title></item>"), "application/rss+xml");
    });
    // The title alone is MAX_FEED_BYTES long, so the whole document exceeds the limit by the size
    // of the wrapper.
    server_.server().Get("/huge", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(rss(item(std::string(MAX_FEED_BYTES, 'x'), "https://forums.example/t/1")),
                             "application/rss+xml");
    });
    server_.server().Get("/unknown-encoding", [](const httplib::Request&, httplib::Response& response) {
        // The channel is empty, and an empty feed is otherwise not an error, so the one logged
        // error can come only from the unknown encoding.
        response.set_content(R"(<?xml version="1.0" encoding="x-no-such-code"?><rss version="2.0"><channel></channel></rss>)",
                             "application/rss+xml");
    });
    server_.server().Get("/html", [](const httplib::Request&, httplib::Response& response) {
        // Well-formed markup whose root is neither rss nor feed.
        response.set_content("<html><body>Maintenance</body></html>", "text/html");
    });
    server_.server().Get("/broken", [](const httplib::Request&, httplib::Response& response) {
        // The elements are never closed, so the XML parser rejects the document.
        response.set_content("<rss><channel><item>", "application/rss+xml");
    });
    server_.start();
    for (const auto& [path, expected_log_start] : cases) {
        SCOPED_TRACE(path);
        // The capture lives for one iteration only, so the message count covers just that case's
        // fetch.
        LogCapture log;
        EXPECT_EQ(fetch_patch_notes_html(server_.url(path)), "Unable to fetch patch notes.");
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1U);
        // rfind with position 0 can match only at the start, so this is a starts-with check.
        EXPECT_EQ(messages[0].rfind(expected_log_start, 0), 0U) << messages[0];
    }
}

// The real feeds of the corpus beside the project (shared/feeds-corpus): each
// either reads to patch notes free of replacement characters or is refused.
TEST_F(PatchNotesTest, corpus_feeds_read_in_their_declared_encoding) {
    // Beside the clone, or where DORAZO_FEEDS_CORPUS says (a clone elsewhere).
    const char* named = std::getenv("DORAZO_FEEDS_CORPUS");
    // The environment variable is used only when it is set and not empty; otherwise the corpus is
    // looked for beside the source directory, under its parent.
    const fs::path corpus = named != nullptr && *named != '\0'
                                ? fs::path(named)
                                : fs::path(DORAZO_SOURCE_DIR).parent_path() / "shared" / "feeds-corpus";
    // A missing corpus skips the test instead of failing it.
    if (!fs::is_directory(corpus)) {
        GTEST_SKIP() << "no feed corpus at " << corpus;
    }
    server_.server().Get(R"(/corpus/(.+))", [corpus](const httplib::Request& request, httplib::Response& response) {
        // The regex capture is the file name; every corpus file is served with the RSS content
        // type, whatever its format.
        response.set_content(test::read_file(corpus / request.matches[1].str()), "application/rss+xml");
    });
    server_.start();
    int read = 0;
    for (const auto& file : fs::directory_iterator(corpus)) {
        // The sources list sits in the corpus folder but is not a feed.
        if (file.path().filename() == "SOURCES.md") {
            continue;
        }
        const std::string html = fetch_patch_notes_html(server_.url("/corpus/" + file.path().filename().string()));
        // The feed's file name is printed with any failure.
        EXPECT_EQ(html.find("\xEF\xBF\xBD"), std::string::npos) << file.path().filename();
        // Only feeds that produced a heading are counted; refused feeds still have to be free of
        // the replacement bytes checked above.
        read += html.rfind("<h2>", 0) == 0 ? 1 : 0;
    }
    // Fewer than 21 readable feeds fails the test.
    EXPECT_GT(read, 20);
    // Markup characters in a title are the title's text.
    const std::string serendipity = fetch_patch_notes_html(server_.url("/corpus/serendipity-lt-in-title.rss"));
    // The angle brackets from the feed's title come out as escaped text, not as an element.
    EXPECT_NE(serendipity.find("\">#include &lt;/etc/shadow&gt;</a></p>"), std::string::npos);
    const std::string cyrillic = fetch_patch_notes_html(server_.url("/corpus/rss-windows-1251-default-ns.rss"));
    // This feed declares windows-1251; the expected title shows its bytes converted to UTF-8.
    EXPECT_NE(cyrillic.find(">ЧОПовцы в Оренбурге избили молодого человека</a>"), std::string::npos) << cyrillic.substr(0, 300);
}

TEST(WikiStatusTest, only_a_final_200_counts_and_other_statuses_are_silent) {
    TestServer server;
    // A status with no body is enough: only the final status is judged.
    server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        // True for /moved shows that the check follows the redirect to /ok.
        response.set_redirect("/ok");
    });
    server.server().Get("/gone", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.server().Get("/down", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
    server.start();

    const struct {
        const char* path;
        bool expected;
    } cases[] = {{"/ok", true}, {"/moved", true}, {"/gone", false}, {"/down", false}};
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_EQ(wiki_answers_ok(server.url(path)), expected);
        // A 404 or 500 returns false without logging; only failures to get any answer are logged,
        // as the next two tests show.
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(WikiStatusTest, a_wiki_that_does_not_answer_within_five_seconds_is_an_error) {
    // Atomic because the handler reads it on the server's thread while the test thread sets it.
    std::atomic<bool> released{false};
    TestServer server;
    server.server().Get("/", [&released](const httplib::Request&, httplib::Response& response) {
        // Stalls past the check's limit; released as soon as the check gave up,
        // so the test does not wait for the stall to end.
        for (int i = 0; i < 140 && !released; ++i) {
            // At most 140 sleeps of 50 ms stall the handler for 7 s, past the check's 5 s limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        response.status = 200;
    });
    server.start();

    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wiki_answers_ok(server.url("/")));
    const auto waited = std::chrono::steady_clock::now() - started;
    // Set only after the check returned, so the handler stalls the whole time the check waits and
    // then ends within 50 ms.
    released = true;

    // The window allows 100 ms early and 1.5 s late around the 5 s limit.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(6500));
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].rfind("ERROR - Error while checking wiki site status: ", 0), 0U) << messages[0];
}

TEST(WikiStatusTest, a_wiki_that_refuses_the_connection_is_an_error) {
    int unused_port = 0;
    {
        // The probe binds a port and releases it at the end of this block, so nothing is expected
        // to listen there when the check connects.
        TestServer probe;
        probe.start();
        unused_port = probe.port();
    }
    LogCapture log;
    EXPECT_FALSE(wiki_answers_ok("http://127.0.0.1:" + std::to_string(unused_port)));
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].rfind("ERROR - Error while checking wiki site status: ", 0), 0U) << messages[0];
}

}  // namespace
}  // namespace dorazo
