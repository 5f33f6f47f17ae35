#pragma once
// The servers operators put between the patcher and its players (haproxy too), started
// from the configurations in tests/servers/ as the test's own processes (see
// server_process.h). Each takes the executable (find_program) and a folder of
// its own, created here.

#include <filesystem>
#include <map>
#include <string>

#include "tests/servers/server_process.h"

namespace dorazo::test {

// nginx serving `http` (the inside of its http {} block, where "@LISTEN@" is
// the address to listen on).
[[nodiscard]] ServerProcess start_nginx(const std::string& nginx, const fs::path& folder, const std::string& http);
// The http {} part of an nginx that serves `server_block` (the inside of a server {} block).
[[nodiscard]] std::string nginx_site(const std::string& server_block);
// The server folder `root` as static files; `extra` goes inside the server {} block.
[[nodiscard]] std::string nginx_origin(const fs::path& root, const std::string& extra = {});

// The http {} part of an nginx cache in front of `origin`, from the
// configuration `name` of tests/servers/ (placeholders @CACHE_DIR@, @ORIGIN@).
[[nodiscard]] std::string nginx_cache(const std::string& name, const fs::path& cache, const ServerProcess& origin);

// Apache httpd serving `root`; `extra` are further directives at the top level.
[[nodiscard]] ServerProcess start_apache(const std::string& apache, const fs::path& folder, const fs::path& root,
                                         const std::string& extra = {});
// lighttpd serving `root`; `extra` are further settings.
[[nodiscard]] ServerProcess start_lighttpd(const std::string& lighttpd, const fs::path& folder, const fs::path& root,
                                           const std::string& extra = {});

// squid in front of `origin`, from the configuration `site` of tests/servers/
// (placeholders @LISTEN@, @ORIGIN_HOST@, @ORIGIN_PORT@).
[[nodiscard]] ServerProcess start_squid(const std::string& squid, const fs::path& folder, const std::string& site,
                                        const ServerProcess& origin);
// varnish in front of `origin`: with the VCL `vcl` of tests/servers/
// (placeholders @ORIGIN_HOST@, @ORIGIN_PORT@), or, when it is empty, with the
// built-in VCL and `default_ttl` seconds for whatever the origin gives no
// lifetime.
[[nodiscard]] ServerProcess start_varnish(const std::string& varnishd, const fs::path& folder, const std::string& vcl,
                                          const ServerProcess& origin, int default_ttl = 120);

// haproxy balancing onto `origin`; with `careless_cache`, its cache keeps
// every answer up to 4 MB for a day.
[[nodiscard]] ServerProcess start_haproxy(const std::string& haproxy, const fs::path& folder, bool careless_cache,
                                          const ServerProcess& origin);

}  // namespace dorazo::test
