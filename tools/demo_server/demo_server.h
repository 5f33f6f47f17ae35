#pragma once
// A loopback demo patch server: a generator for a server folder with a game
// directory to patch, and a small HTTP server for such a folder.
//
// Server folder: the game files at their relative paths, the file list
// (viruro_rorovovu.csv), the retired-file list (davoze_zozodur.csv),
// version.txt and the patch-notes feed feed.rss. The server answers GET for
// every file below the folder by its percent-decoded path, "/" with 200 (the
// wiki check's stand-in), and 404 for anything else.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoints.h"

namespace httplib {
class Server;
}

namespace dorazo::demo {

namespace fs = std::filesystem;

struct GenerateOptions {
    int files = 30;            // game files on the server
    long long size_kb = 64;    // size of every game file, in KiB
    std::string server_version;  // the text of version.txt; empty: the patcher's own version
};

// One game file of the server's list: relative path ("/" separators), size
// and digest (uppercase), and what the generated game directory holds of it.
struct DemoFile {
    enum class State { up_to_date, outdated, missing };
    std::string path;
    long long size = 0;
    std::string digest;
    State state = State::up_to_date;
};

struct DemoLayout {
    fs::path server_dir;              // <out_dir>/server
    fs::path client_dir;              // <out_dir>/client, the game directory
    std::vector<DemoFile> files;      // the file list's rows, in order
    std::string retired_path;         // the one entry of the retired-file list
};

// Writes <out_dir>/server and <out_dir>/client, replacing earlier ones. The
// content is the same for the same options. Throws on file-system failures.
DemoLayout generate_demo(const fs::path& out_dir, const GenerateOptions& options);

struct ServeOptions {
    std::string host = "127.0.0.1";  // a loopback address only
    int port = 0;                    // 0: an ephemeral port
    long long rate_kb_per_s = 0;     // per download; 0: as fast as the socket goes
};

// Whether `host` is an IPv4 loopback address (127.x.y.z). The server binds to
// nothing else: it serves a local folder to anyone who can reach it.
[[nodiscard]] bool is_loopback_host(const std::string& host);

// Serves a server folder until stopped; the listening runs on a thread of its
// own. Not copyable: it owns that thread, which stop() and the destructor join.
class DemoServer {
public:
    DemoServer(fs::path server_dir, ServeOptions options);
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Binds and starts serving. Throws std::runtime_error when the folder is
    // missing, the host is not a loopback address or the port cannot be bound.
    void start();
    // Stops serving and joins the listening thread; running transfers end.
    void stop();

    [[nodiscard]] int port() const { return port_; }
    // "http://<host>:<port>/"
    [[nodiscard]] std::string base_url() const;
    // The addresses a patcher uses with this server: the patch base, the feed
    // and "/" as the wiki check; the site buttons keep the built-in ones.
    [[nodiscard]] Endpoints endpoints() const;

private:
    fs::path root_;
    ServeOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> stopping_;
    int port_ = 0;
};

}  // namespace dorazo::demo
