#pragma once
// Real web servers and caches (nginx, Apache httpd, lighttpd, squid, varnish)
// as a test's own processes: each in the foreground, in a process group of
// its own, on a loopback port, from a configuration written into the test's
// folder, with everything it writes (logs, cache, pid) in that folder. Linux only.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace dorazo::test {

namespace fs = std::filesystem;

// The executable `name`, looked up on PATH and then in /usr/sbin; nothing when
// it is not installed.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name);

// Runs `arguments` (the first is the program) to its end and returns its exit
// status (-1: killed by a signal).
int run(const std::vector<std::string>& arguments);

// `text` with every placeholder (a key of `values`, e.g. "@PORT@") replaced.
[[nodiscard]] std::string fill(std::string text, const std::map<std::string, std::string>& values);
// A configuration kept in tests/servers/, with its placeholders filled.
[[nodiscard]] std::string server_configuration(const std::string& name,
                                               const std::map<std::string, std::string>& values);

// One server process. `start` is given the port to listen on, writes the
// configuration for it and returns the command line; it is called again, with
// the same port, by restart(). The server counts as started once it accepts
// connections; a port taken between the probe and the server's bind makes the
// server exit, and another port is tried. Stopped on destruction.
class ServerProcess {
public:
    using Start = std::function<std::vector<std::string>(int port)>;

    // The server's standard output and error go to `folder`/output.log; that
    // and `log` (its error log) are quoted when it does not start.
    ServerProcess(std::string name, fs::path folder, Start start, fs::path log);
    ~ServerProcess();
    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&&) = delete;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Ends the server and everything it started at once: connections in
    // flight break off. Any thread.
    void stop();
    // A new process on the same port, from a configuration written anew.
    void restart();

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    [[nodiscard]] std::string url() const;

private:
    // Starts on `port`; the process id once it accepts connections, 0 when it ended first.
    [[nodiscard]] pid_t launch(int port);
    [[nodiscard]] std::string read_log() const;

    std::string name_;
    fs::path output_;
    Start start_;
    fs::path log_;
    int port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace dorazo::test
