// Not a check: bench/window_notes_stall.sh runs it. How long the UI thread is
// kept busy at a stretch while the window loads patch notes from feeds that
// stay within the feed's bounds but hold far more than a forum sends. A timer
// that should tick every 5 ms on the UI thread measures the longest gap
// between its ticks, from the window's first showing until the notes are shown.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "gui/gui.h"
#include "gui/patch_notes.h"
#include "patcher/patcher.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/test_support.h"

namespace dorazo::test {
namespace {

std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title>"
           "<link>https://forum.example/c/announcements/patch-notes/15</link>" +
           items + "</channel></rss>";
}

std::string item(const std::string& title, const std::string& link) {
    return "<item><title>" + title + "</title><link>" + link + "</link></item>";
}

class NotesStallBench : public SandboxedTest {};

TEST_F(NotesStallBench, DISABLED_longest_ui_stall_while_the_notes_load) {
    QApplication::setQuitOnLastWindowClosed(false);
    const std::size_t room = MAX_FEED_BYTES - 4096;
    std::vector<std::pair<std::string, std::string>> feeds;
    {
        std::string items;
        for (int i = 0; items.size() + 200 < room; ++i) {
            items += item("Patch " + std::to_string(i) + " &lt;b&gt;notes&lt;/b&gt;", "https://forum.example/t/" + std::to_string(i));
        }
        feeds.emplace_back("many_entries", rss(items));
    }
    feeds.emplace_back("one_long_title", rss(item(std::string(room, 'x'), "https://forum.example/t/1")));
    feeds.emplace_back("one_long_link", rss(item("Patch", "https://forum.example/t/" + std::string(room, 'x'))));
    {
        std::string items;
        const std::string title(room / 200 - 100, 'y');
        for (int i = 0; i < 200; ++i) {
            items += item(title, "https://forum.example/t/" + std::to_string(i));
        }
        feeds.emplace_back("long_titles", rss(items));
    }
    feeds.emplace_back("small_feed", rss(item("Patch 1.0.7", "https://forum.example/t/1")));

    TestServer server;
    for (const auto& [name, body] : feeds) {
        server.server().Get("/" + name, [&body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/rss+xml");
        });
    }
    server.start();

    for (const auto& [name, body] : feeds) {
        Settings settings(default_settings((sandbox() / "EverQuest").string()));
        Patcher patcher(sandbox() / "EverQuest", settings, "u", config_dir());
        patcher.endpoints.patch_download_url = "http://127.0.0.1:1/";
        patcher.endpoints.patch_notes_rss_url = server.url("/" + name);
        patcher.endpoints.wiki_status_url = "http://127.0.0.1:1";

        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        QMainWindow root;
        auto app = std::make_unique<PatcherApp>(root, patcher);
        root.show();
        clock.start();
        ticker.start(5);
        ASSERT_TRUE(eventually([&app] { return !app->notes_loading(); }, std::chrono::seconds(60)));
        QTest::qWait(300);  // the notes laid out and drawn
        ticker.stop();
        std::cout << "notes_longest_ui_stall_ms_" << name << "=" << longest << std::endl;
        app.reset();
    }
}

}  // namespace
}  // namespace dorazo::test
