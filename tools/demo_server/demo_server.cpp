/*
 * Builds a demo patch setup on disk and serves it over HTTP on a loopback address. generate_demo
 * writes the server folder and the game directory side by side from fixed seeds, setting each
 * listed file's state by its index, and returns the layout it wrote. DemoServer::start checks the
 * host and folder, then registers two routes: "/" answers with plain text, and any other path goes
 * through resolve_below and streams the file in pieces from a content provider. A stop flag shared
 * between the server object and every provider lets stop() end running transfers before it joins
 * the listening thread.
 */
#include "tools/demo_server/demo_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <httplib.h>

#include "app/constants.h"
#include "app/md5.h"
#include "app/platform.h"

namespace dorazo::demo {

namespace {

// One buffer of this size is reused for every filler file; a 64 KiB file is written in one piece,
// a 2.5 MiB file in three.
constexpr std::size_t WRITE_BUFFER_SIZE = 1 << 20;
// Upper bound for the bytes one content-provider call reads and sends.
constexpr std::size_t SEND_CHUNK_SIZE = 64 * 1024;
constexpr std::string_view RETIRED_FILE = "retired_demo_texture.dds";
// The server's copy; the game directory gets different text, so the digests differ and the file is
// listed as outdated.
constexpr std::string_view FIRST_USE_TEXT = "[Demo]\nLayout=server\n";

// Fast, reproducible filler bytes (splitmix64): the content of a file depends
// only on its seed, so a generated folder is the same on every machine.
class Filler {
public:
    explicit Filler(std::uint64_t seed) : state_(seed) {}
    void fill(char* data, std::size_t size) {
        // Each step yields 8 bytes, and a last partial step keeps only what fits: size 10 takes
        // two steps, the second writing 2 bytes. The rest of a partial step is dropped, so the
        // stream depends on piece sizes that are not multiples of 8; write_filler keeps every
        // piece but the last at the buffer size.
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
            z ^= z >> 31U;
            // Bytes go out lowest first from each 64-bit value.
            for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
                data[i + b] = static_cast<char>((z >> (8 * b)) & 0xFFU);
            }
        }
    }

private:
    std::uint64_t state_;
};

// Creates the parent folders and truncates any earlier file; throws when the stream has failed
// after the write.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + from_fs_path(path));
    }
}

// Writes `size` filler bytes from `seed` through one reused buffer and
// returns their digest.
std::string write_filler(const fs::path& path, std::uint64_t seed, long long size, std::vector<char>& buffer) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Filler filler(seed);
    Md5 md5;
    // generate_demo rejects negative sizes before this point, so the cast does not wrap.
    auto left = static_cast<std::uint64_t>(size);
    while (left > 0) {
        // Full buffers until the remainder is smaller: 100 KiB with a 1 MiB buffer is one piece of
        // 102400 bytes.
        const std::size_t piece = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        filler.fill(buffer.data(), piece);
        md5.update(buffer.data(), piece);
        out.write(buffer.data(), static_cast<std::streamsize>(piece));
        left -= piece;
    }
    if (!out) {
        throw std::runtime_error("cannot write " + from_fs_path(path));
    }
    // The digest covers exactly the bytes written, because each piece is hashed before it is
    // written.
    return md5.final_hex_upper();
}

// The relative path of game file `index`: spread over a few folders, one of
// them with a blank in its name so that addresses need percent-encoding.
std::string game_file_path(int index) {
    static constexpr std::array<std::string_view, 5> folders = {"", "sounds/", "uifiles/default/", "maps/",
                                                                "Resources/Demo Slides/"};
    static constexpr std::array<std::string_view, 5> extensions = {".eqg", ".wav", ".xml", ".txt", ".dat"};
    // The index picks the folder and the extension: index 7 gives "uifiles/default/demo_0008.xml",
    // and index 4 gives "Resources/Demo Slides/slide 0005.dat".
    const auto slot = static_cast<std::size_t>(index) % folders.size();
    const std::string_view stem = slot == 4 ? "slide " : "demo_";
    return fmt::format("{}{}{:04}{}", folders[slot], stem, index + 1, extensions[slot]);
}

std::string feed_text() {
    std::string items;
    // Items run from 3 down to 1, newest first.
    for (int number = 3; number >= 1; --number) {
        items += fmt::format(
            "    <item>\n"
            "      <title>Demo patch notes {0}</title>\n"
            "      <link>{1}t/demo-patch-notes-{0}</link>\n"
            "      <description>What changed in demo patch {0}.</description>\n"
            "    </item>\n",
            number, FORUMS_URL);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<rss version=\"2.0\">\n"
           "  <channel>\n"
           "    <title>Patch notes</title>\n"
           "    <link>" +
           FORUMS_URL +
           "</link>\n"
           "    <description>Demo feed of the loopback patch server</description>\n" +
           items +
           "  </channel>\n"
           "</rss>\n";
}

// A chat log of about 1.5 MB: a split size of 1 MB cuts it in two pieces.
std::string chat_log_text() {
    std::string text;
    for (int line = 1; line <= 21000; ++line) {
        text += fmt::format("[Mon Jan 01 {:02}:{:02}:{:02} 2024] You say, 'Hail, demo line {}'\n", (line / 3600) % 24,
                            (line / 60) % 60, line % 60, line);
    }
    return text;
}

std::string content_type_for(const fs::path& path) {
    const std::string extension = path.extension().string();
    // Every extension not matched here, including the game files' ones, is served as
    // application/octet-stream.
    if (extension == ".csv") {
        return "text/csv; charset=utf-8";
    }
    if (extension == ".txt" || extension == ".ini") {
        return "text/plain; charset=utf-8";
    }
    if (extension == ".rss") {
        return "application/rss+xml; charset=utf-8";
    }
    return "application/octet-stream";
}

// The file a decoded request path names below the root, or nothing: absolute
// paths, ".." segments and anything that resolves outside the root (through a
// link) are refused.
std::optional<fs::path> resolve_below(const fs::path& canonical_root, const std::string& request_path) {
    std::string_view relative = request_path;
    // Leading slashes are stripped, so "/maps/x" and "//maps/x" both become "maps/x".
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    // A bare "/" never arrives here because it has its own route; an embedded NUL is refused
    // outright.
    if (relative.empty() || relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const fs::path candidate = to_fs_path(relative);
    // A drive or other root name (as on Windows) would make the joined path replace the root
    // instead of extending it.
    if (candidate.is_absolute() || candidate.has_root_name() || candidate.has_root_directory()) {
        return std::nullopt;
    }
    // ".." is refused before resolution, whether or not the target exists.
    for (const auto& part : candidate) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    std::error_code error;
    // weakly_canonical follows links along the part of the path that exists, so a link pointing
    // out of the folder shows up in the result.
    const fs::path resolved = fs::weakly_canonical(canonical_root / candidate, error);
    if (error) {
        return std::nullopt;
    }
    // root_end reaches the root's end only when every component of the root matches the start of
    // the resolved path.
    const auto [root_end, unused] =
        std::mismatch(canonical_root.begin(), canonical_root.end(), resolved.begin(), resolved.end());
    static_cast<void>(unused);
    // Directories and other non-regular files are refused too, which the handler turns into a 404.
    if (root_end != canonical_root.end() || !fs::is_regular_file(resolved, error)) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace

DemoLayout generate_demo(const fs::path& out_dir, const GenerateOptions& options) {
    // Checked before anything is removed, so bad options leave earlier output in place.
    if (options.files < 0 || options.size_kb < 0) {
        throw std::invalid_argument("the number of files and their size must not be negative");
    }
    DemoLayout layout;
    layout.server_dir = out_dir / "server";
    layout.client_dir = out_dir / "client";
    // Earlier output is deleted first, so files left from a run with more files do not survive.
    fs::remove_all(layout.server_dir);
    fs::remove_all(layout.client_dir);
    fs::create_directories(layout.server_dir);
    fs::create_directories(layout.client_dir);

    std::vector<char> buffer(WRITE_BUFFER_SIZE);
    const long long size = options.size_kb * 1024;

    // The first-use file: listed, fetched only on first use or Repatch All;
    // the game directory holds its own older copy.
    const std::string first_use_name(PATCH_ON_FIRST_USE_OR_REPATCH.front());
    write_text(layout.server_dir / first_use_name, FIRST_USE_TEXT);
    write_text(layout.client_dir / first_use_name, "[Demo]\nLayout=player\n");
    layout.files.push_back({first_use_name, static_cast<long long>(FIRST_USE_TEXT.size()),
                            md5_hex_upper(FIRST_USE_TEXT), DemoFile::State::outdated});

    for (int index = 0; index < options.files; ++index) {
        DemoFile file;
        file.path = game_file_path(index);
        file.size = size;
        // Seeds start at 1, so each file's bytes depend only on its index.
        const auto seed = static_cast<std::uint64_t>(index) + 1;
        file.digest = write_filler(layout.server_dir / to_fs_path(file.path), seed, size, buffer);
        // States rotate by index: with 30 files, 10 are up to date (copied), 10 outdated and 10
        // missing from the game directory.
        switch (index % 3) {
            case 0:
                file.state = DemoFile::State::up_to_date;
                fs::create_directories((layout.client_dir / to_fs_path(file.path)).parent_path());
                fs::copy_file(layout.server_dir / to_fs_path(file.path), layout.client_dir / to_fs_path(file.path),
                              fs::copy_options::overwrite_existing);
                break;
            case 1:
                file.state = DemoFile::State::outdated;
                // Same size, other bytes: only the digest tells them apart.
                static_cast<void>(
                    write_filler(layout.client_dir / to_fs_path(file.path), seed + 0x5EED0000ULL, size, buffer));
                break;
            default:
                file.state = DemoFile::State::missing;
                break;
        }
        layout.files.push_back(std::move(file));
    }

    // The server's file list has no header row.
    std::string list;
    // Rows keep the order of layout.files, with the first-use file always first.
    for (const auto& file : layout.files) {
        list += file.path + "," + file.digest + "\n";
    }
    write_text(layout.server_dir / CSV_FILENAME, list);

    // Listed as retired on the server but present only in the game directory.
    layout.retired_path = std::string(RETIRED_FILE);
    write_text(layout.server_dir / ARC_FILENAME, layout.retired_path + "\n");
    write_text(layout.client_dir / layout.retired_path, "a texture the server has retired\n");

    // An empty server_version falls back to CURRENT_VERSION.
    const std::string version = options.server_version.empty() ? std::string(CURRENT_VERSION) : options.server_version;
    write_text(layout.server_dir / VERSION_FILENAME, version + "\n");
    write_text(layout.server_dir / "feed.rss", feed_text());

    write_text(layout.client_dir / EXE_FILE, "Demo placeholder of the game client; it does not run.\n");
    // Every seasonal file gets one variant per season, named by replacing its first three
    // characters with "clz_" and the season's name.
    for (const auto& season : SEASON_RANGES) {
        for (const auto plain : SEASONAL_FILES) {
            std::string variant(plain);
            variant.replace(0, 3, "clz_" + std::string(season.name));
            write_text(layout.client_dir / variant, fmt::format("{} for the {} season\n", plain, season.name));
        }
    }
    write_text(layout.client_dir / "eqlog_Demo_dorazo.txt", chat_log_text());
    return layout;
}

bool is_loopback_host(const std::string& host) {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) {
        return false;
    }
    return a == 127 && b <= 255 && c <= 255 && d <= 255;
}

// Nothing is bound here; the stop flag sits in a shared_ptr so that content providers can keep a
// copy after the server object is gone.
DemoServer::DemoServer(fs::path server_dir, ServeOptions options)
    : root_(std::move(server_dir)),
      options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {}

DemoServer::~DemoServer() { stop(); }

void DemoServer::start() {
    // Checked before binding, so no other address is ever listened on.
    if (!is_loopback_host(options_.host)) {
        throw std::runtime_error("the demo server listens on a loopback address only, not on " + options_.host);
    }
    std::error_code error;
    // The root is made canonical once, here, because resolve_below compares resolved paths against
    // it component by component.
    const fs::path root = fs::canonical(root_, error);
    if (error || !fs::is_directory(root)) {
        throw std::runtime_error("no server folder at " + from_fs_path(root_));
    }

    const auto stopping = stopping_;
    const long long rate = options_.rate_kb_per_s;
    // httplib counts this in seconds, so an idle kept-alive connection is held open for at most
    // one second.
    server_->set_keep_alive_timeout(1);
    // Answers 200 on "/", which endpoints() hands out as the wiki check address.
    server_->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("Dorazo demo patch server\n", "text/plain; charset=utf-8");
    });
    // request.path arrives percent-decoded.
    server_->Get(R"(/.+)", [root, stopping, rate](const httplib::Request& request, httplib::Response& response) {
        // Any path with at least one character after the slash lands here; anything that does not
        // resolve to a regular file below the root gets a 404.
        const auto file = resolve_below(root, request.path);
        std::error_code size_error;
        const auto size = file ? fs::file_size(*file, size_error) : 0;
        if (!file || size_error) {
            response.status = 404;
            response.set_content("Not found\n", "text/plain; charset=utf-8");
            return;
        }
        // Shared so that every copy of the provider reads from the same open stream.
        auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
        if (!*in) {
            response.status = 404;
            return;
        }
        if (size == 0) {
            // A content provider of no length goes out with neither a length
            // nor chunks, and the client waits for an end that never comes.
            response.set_content("", content_type_for(*file));
            return;
        }
        // Large files stream from disk in pieces; one buffer per transfer.
        auto buffer = std::make_shared<std::vector<char>>(SEND_CHUNK_SIZE);
        response.set_content_provider(
            static_cast<std::size_t>(size), content_type_for(*file),
            [in, buffer, stopping, rate](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (stopping->load()) {
                    return false;
                }
                // Each call sends at most one buffer; httplib calls again with a later offset
                // until the whole length has gone out.
                const std::size_t piece = std::min(length, buffer->size());
                // Clearing resets EOF or fail bits from an earlier read, and seeking by offset
                // makes each call independent of the stream's current position.
                in->clear();
                in->seekg(static_cast<std::streamoff>(offset));
                in->read(buffer->data(), static_cast<std::streamsize>(piece));
                // A short read, such as from a file that shrank after its size was taken, ends the
                // transfer.
                if (static_cast<std::size_t>(in->gcount()) != piece) {
                    return false;
                }
                // The sleep matches the piece to the rate: 64 KiB at 256 KiB/s is 65536 × 1000000
                // / 262144 = 250000 µs.
                if (rate > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(
                        static_cast<long long>(piece) * 1'000'000 / (rate * 1024)));
                }
                // A failed write, such as when the client has gone, returns false and ends the
                // transfer.
                return sink.write(buffer->data(), piece);
            });
    });

    // Port 0 lets bind_to_any_port choose a port (-1 when it fails); a fixed port is kept only if
    // bind_to_port succeeds.
    port_ = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                               : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
    if (port_ <= 0) {
        throw std::runtime_error(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to about two seconds for the listening thread to report running, then returns
    // without throwing in either case.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DemoServer::stop() {
    // The flag is set first so that running providers give up on their next call instead of
    // holding stop() up.
    stopping_->store(true);
    server_->stop();
    // There is no thread to join before start or after an earlier stop.
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Uses port_, which is 0 until start has bound a port.
std::string DemoServer::base_url() const { return fmt::format("http://{}:{}/", options_.host, port_); }

// Only the patch base, the feed and the wiki check are redirected here; all other fields keep
// their defaults.
Endpoints DemoServer::endpoints() const {
    Endpoints result = default_endpoints();
    result.patch_download_url = base_url();
    result.patch_notes_rss_url = base_url() + "feed.rss";
    result.wiki_status_url = base_url();
    return result;
}

}  // namespace dorazo::demo
