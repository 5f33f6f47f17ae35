// dorazo-demo-server: generates a demo patch server folder with a game
// directory to patch, and serves such a folder on the loopback interface.
//
//   dorazo-demo-server generate <out_dir> [--files N] [--size-kb K]
//   dorazo-demo-server serve <server_dir> [--port P] [--host 127.0.0.1]
//
// `serve` prints its address as the first line of standard output and serves
// until SIGINT, SIGTERM or SIGHUP (Ctrl+C or Ctrl+Break on a Windows console).
#include <exception>
#include <future>
#include <iostream>

#include <CLI/CLI.hpp>

#include "app/platform.h"
#include "cli/interrupt.h"
#include "tools/demo_server/demo_server.h"

namespace {

using dorazo::demo::DemoFile;

int run_generate(const std::string& out_dir, const dorazo::demo::GenerateOptions& options) {
    const auto layout = dorazo::demo::generate_demo(dorazo::to_fs_path(out_dir), options);
    int outdated = 0;
    int missing = 0;
    for (const auto& file : layout.files) {
        outdated += file.state == DemoFile::State::outdated ? 1 : 0;
        missing += file.state == DemoFile::State::missing ? 1 : 0;
    }
    std::cout << "Server folder: " << dorazo::from_fs_path(layout.server_dir) << "\n"
              << "Game directory: " << dorazo::from_fs_path(layout.client_dir) << "\n"
              << layout.files.size() << " listed files: " << outdated << " outdated, " << missing << " missing\n";
    return 0;
}

int run_serve(const std::string& server_dir, const dorazo::demo::ServeOptions& options) {
    // The signals that cancel a command-line run stop the server; the stop
    // itself runs here, never inside a signal handler.
    std::promise<void> interrupted;
    std::future<void> stop = interrupted.get_future();
    dorazo::cli::InterruptWatch watch([&interrupted] { interrupted.set_value(); });

    dorazo::demo::DemoServer server(dorazo::to_fs_path(server_dir), options);
    server.start();
    std::cout << server.base_url() << std::endl;

    stop.wait();
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Loopback demo patch server for the Dorazo patcher", "dorazo-demo-server"};
    app.require_subcommand(1);

    std::string out_dir;
    dorazo::demo::GenerateOptions generate_options;
    auto* generate = app.add_subcommand("generate", "Write <out_dir>/server and a game directory <out_dir>/client");
    generate->add_option("out_dir", out_dir, "Folder to write into")->required();
    generate->add_option("--files", generate_options.files, "Number of game files on the server")
        ->check(CLI::NonNegativeNumber);
    generate->add_option("--size-kb", generate_options.size_kb, "Size of every game file in KiB")
        ->check(CLI::NonNegativeNumber);
    generate->add_option("--server-version", generate_options.server_version,
                         "Text of version.txt (default: this patcher's version)");

    std::string server_dir;
    dorazo::demo::ServeOptions serve_options;
    auto* serve = app.add_subcommand("serve", "Serve a server folder on 127.0.0.1");
    serve->add_option("server_dir", server_dir, "Server folder written by generate")->required();
    serve->add_option("--port", serve_options.port, "Port (0: any free port)")->check(CLI::Range(0, 65535));
    serve->add_option("--host", serve_options.host, "Loopback address to listen on");
    serve->add_option("--rate-kb", serve_options.rate_kb_per_s, "Limit every download to K KiB/s (0: no limit)")
        ->check(CLI::NonNegativeNumber);

    CLI11_PARSE(app, argc, argv);
    try {
        if (generate->parsed()) {
            return run_generate(out_dir, generate_options);
        }
        return run_serve(server_dir, serve_options);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
