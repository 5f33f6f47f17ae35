/*
 * Builds ServerProcess values for nginx, Apache, lighttpd, squid, varnish and haproxy, each
 * listening on the loopback address. Each start function creates its folder at once and hands
 * ServerProcess four things: a name, the folder, the log file to read and a lambda. Given a port,
 * that lambda writes the server's configuration from a template with its placeholders filled and
 * returns the command line. The lambdas capture everything by value, so they outlive the caller's
 * arguments. The proxies (squid, varnish, haproxy) and nginx_cache read the origin's port when
 * they are called, so the origin needs its port by then.
 */
#include "tests/servers/web_servers.h"

#include <unistd.h>

#include <fmt/format.h>

#include "app/platform.h"
#include "tests/support/test_support.h"

namespace dorazo::test {

namespace {

// A server started as root runs as nobody where it lets itself: its folder
// is then nobody's, so that it can write its logs and cache there.
bool as_root() { return geteuid() == 0; }

// Does anything only when running as root. The result of run is discarded, so a failing chown
// leaves the folder as it was without any error.
void give_to_nobody(const fs::path& folder) {
    if (as_root()) {
        (void)run({"/bin/chown", "-R", "nobody:nogroup", from_fs_path(folder)});
    }
}

std::string listen_address(int port) { return fmt::format("127.0.0.1:{}", port); }

}  // namespace

ServerProcess start_nginx(const std::string& nginx, const fs::path& folder, const std::string& http) {
    // The tmp subfolder exists before the lambda runs, and so does the folder itself, which
    // create_directories makes along with it.
    fs::create_directories(folder / "tmp");
    const std::string dir = from_fs_path(folder);
    return {"nginx", folder,
            [=](int port) {
                // The caller's @LISTEN@ is filled first; the result then replaces @HTTP@ in the
                // template, which is how text from nginx_site or nginx_origin gets its address.
                const std::string site = fill(http, {{"@LISTEN@", listen_address(port)}});
                write_file(folder / "nginx.conf",
                           server_configuration("nginx.conf.in", {{"@USER@", as_root() ? "user root;" : ""},
                                                                  {"@DIR@", dir},
                                                                  {"@HTTP@", site}}));
                // -p makes the folder nginx's prefix, and -e sends errors to the same error.log
                // that ServerProcess is given as its log.
                return std::vector<std::string>{nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
            },
            folder / "error.log"};
}

std::string nginx_site(const std::string& server_block) {
    // Doubled braces are fmt's escape for literal braces. A server_block of "root /x;" yields
    // "server {\n    listen @LISTEN@;\n    root /x;\n}\n", with @LISTEN@ left for start_nginx to
    // fill.
    return fmt::format("server {{\n    listen @LISTEN@;\n    {}\n}}\n", server_block);
}

std::string nginx_origin(const fs::path& root, const std::string& extra) {
    // With an empty extra, the block only ends in an indented blank line after the root directive.
    return nginx_site(fmt::format("root {};\n    {}", from_fs_path(root), extra));
}

std::string nginx_cache(const std::string& name, const fs::path& cache, const ServerProcess& origin) {
    // Unlike the start functions, this fills its template immediately, so the origin's port is
    // fixed when the text is built.
    return server_configuration(name, {{"@CACHE_DIR@", from_fs_path(cache)},
                                       {"@ORIGIN@", fmt::format("127.0.0.1:{}", origin.port())}});
}

ServerProcess start_apache(const std::string& apache, const fs::path& folder, const fs::path& root,
                           const std::string& extra) {
    fs::create_directories(folder);
    const std::string dir = from_fs_path(folder);
    return {"apache2", folder,
            [=](int port) {
                write_file(folder / "apache2.conf",
                           server_configuration("apache2.conf.in",
                                                {{"@USER@", as_root() ? "User nobody\nGroup nogroup" : ""},
                                                 {"@DIR@", dir},
                                                 {"@ROOT@", from_fs_path(root)},
                                                 {"@LISTEN@", listen_address(port)},
                                                 {"@EXTRA@", extra}}));
                // -X keeps Apache in one foreground process, so the test owns the process it
                // started.
                return std::vector<std::string>{apache, "-X", "-f", dir + "/apache2.conf"};
            },
            folder / "error.log"};
}

ServerProcess start_lighttpd(const std::string& lighttpd, const fs::path& folder, const fs::path& root,
                             const std::string& extra) {
    fs::create_directories(folder);
    const std::string dir = from_fs_path(folder);
    return {"lighttpd", folder,
            [=](int port) {
                write_file(folder / "lighttpd.conf",
                           server_configuration("lighttpd.conf.in", {{"@DIR@", dir},
                                                                     {"@ROOT@", from_fs_path(root)},
                                                                     {"@PORT@", std::to_string(port)},
                                                                     {"@EXTRA@", extra}}));
                return std::vector<std::string>{lighttpd, "-D", "-f", dir + "/lighttpd.conf"};
            },
            folder / "error.log"};
}

ServerProcess start_squid(const std::string& squid, const fs::path& folder, const std::string& site,
                          const ServerProcess& origin) {
    fs::create_directories(folder);
    const std::string dir = from_fs_path(folder);
    // Read once here and captured, so every later run of the lambda points squid at this same
    // port.
    const int origin_port = origin.port();
    return {"squid", folder,
            [=](int port) {
                // The site template is filled first and then embedded whole as @SITE@ in
                // squid.conf.in.
                const std::string site_text =
                    server_configuration(site, {{"@LISTEN@", listen_address(port)},
                                                {"@ORIGIN_HOST@", "127.0.0.1"},
                                                {"@ORIGIN_PORT@", std::to_string(origin_port)}});
                // squid refuses to run as root: it becomes nobody.
                write_file(folder / "squid.conf",
                           server_configuration("squid.conf.in", {{"@USER@", as_root() ? "cache_effective_user nobody" : ""},
                                                                  {"@DIR@", dir},
                                                                  {"@SITE@", site_text}}));
                // Runs after squid.conf is written, so the new file also changes owner; it repeats
                // on every run of the lambda.
                give_to_nobody(folder);
                // -N keeps squid in the foreground instead of daemonizing.
                return std::vector<std::string>{squid, "-N", "-f", dir + "/squid.conf"};
            },
            folder / "cache.log"};
}

ServerProcess start_varnish(const std::string& varnishd, const fs::path& folder, const std::string& vcl,
                            const ServerProcess& origin, int default_ttl) {
    fs::create_directories(folder);
    const std::string dir = from_fs_path(folder);
    const int origin_port = origin.port();
    return {"varnishd", folder,
            [=](int port) {
                // -j none: no jail, the worker stays this test's user; -F: the foreground.
                std::vector<std::string> command = {varnishd, "-F", "-j", "none", "-n", dir + "/work",
                                                    "-a", listen_address(port), "-s", "malloc,256m",
                                                    "-p", fmt::format("default_ttl={}", default_ttl)};
                // -p default_ttl is passed in both branches. The VCL choice only decides between a
                // plain -b backend and a written site.vcl.
                if (vcl.empty()) {
                    command.insert(command.end(), {"-b", fmt::format("127.0.0.1:{}", origin_port)});
                } else {
                    write_file(folder / "site.vcl",
                               server_configuration(vcl, {{"@ORIGIN_HOST@", "127.0.0.1"},
                                                          {"@ORIGIN_PORT@", std::to_string(origin_port)}}));
                    command.insert(command.end(), {"-f", dir + "/site.vcl"});
                }
                return command;
            },
            folder / "output.log"};
}

ServerProcess start_haproxy(const std::string& haproxy, const fs::path& folder, bool careless_cache,
                            const ServerProcess& origin) {
    fs::create_directories(folder);
    const std::string dir = from_fs_path(folder);
    const int origin_port = origin.port();
    return {"haproxy", folder,
            [=](int port) {
                write_file(folder / "haproxy.cfg",
                           server_configuration(
                               "haproxy.cfg.in",
                               {{"@LISTEN@", listen_address(port)},
                                {"@ORIGIN_HOST@", "127.0.0.1"},
                                {"@ORIGIN_PORT@", std::to_string(origin_port)},
                                {"@CACHE@", careless_cache ? server_configuration("haproxy-careless-cache.cfg.in", {})
                                                           : ""},
                                {"@CACHE_RULES@", careless_cache ? "    http-request cache-use patch\n"
                                                                   "    http-response cache-store patch"
                                                                 : ""}}));
                // -db: the foreground, with its messages on the standard error.
                return std::vector<std::string>{haproxy, "-db", "-f", dir + "/haproxy.cfg"};
            },
            folder / "output.log"};
}

}  // namespace dorazo::test
