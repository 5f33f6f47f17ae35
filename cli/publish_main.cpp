// dorazo-publish: what the server's operator runs on a new client build.
//
//   dorazo-publish CLIENT_DIR SERVER_DIR   write the file list, the game files
//                                          and the retired-file list
//   dorazo-publish --check SERVER_DIR [--public-key KEY.pub.pem]
//                                          verify a server folder (and its
//                                          signed release, with the key)
//   dorazo-publish --make-key KEY.pem      make a key pair for signing releases
//   dorazo-publish --sign KEY.pem CLIENT_DIR SERVER_DIR
//                                          publish, and sign the release
//                                          (--restart-sequence: at the clock's
//                                          sequence over a statement this key
//                                          did not sign)
//   dorazo-publish --refresh KEY.pem SERVER_DIR
//                                          sign the release again with a later
//                                          sequence and expiry (a daily job)
//
// A release holds eqgame.exe and eqlsUIConfig.ini (--allow-incomplete lets the
// second be left out); a private key file is its owner's alone (mode 0600).
// Exit status: 0 done (or nothing wrong), 1 a refused path or a problem (one
// line each on standard error), 2 a malformed command line.
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/constants.h"
#include "app/files.h"
#include "app/platform.h"
#include "app/release_statement.h"
#include "app/signature.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/key_file.h"
#include "cli/publish.h"
#include "cli/publish_rules.h"
#include "cli/terminal_output.h"

namespace {

namespace fs = std::filesystem;
using namespace dorazo;

// Exit status for a refused path, a problem found or a failure. main also hands it to
// exit_on_uncaught_exception, so an exception escaping main's try block ends with the same status.
constexpr int FAILED = 1;

// Filled by the options registered in main. Whichever of check_dir, make_key and refresh is set
// picks the action, and client_dir and server_dir are read only when none is. publish carries the
// flags for publish_client; run_publish fills in its signing_key from sign_key.
struct Options {
    std::string client_dir;
    std::string server_dir;
    std::optional<std::string> check_dir;
    std::optional<std::string> public_key;
    std::optional<std::string> make_key;
    std::optional<std::string> sign_key;
    // Holds exactly two values, since --refresh requires them with expected(2): index 0 is the
    // private key file and index 1 the server folder. Empty means --refresh was not given.
    std::vector<std::string> refresh;  // KEY.pem SERVER_DIR
    cli::PublishOptions publish;
    bool quiet = false;
};

// The returned callback holds `output` by reference, so it may only run while that TerminalOutput
// lives; run_check and run_publish use it only within their own calls. The percentage comes from
// bytes, not files: 50 of 200 bytes shows 25.0, and a total of zero bytes shows 100 instead of
// dividing by zero.
cli::PublishProgress show_on(cli::TerminalOutput& output) {
    return [&output](std::size_t files_done, std::size_t files_total, std::uintmax_t bytes_done,
                     std::uintmax_t bytes_total) {
        output.progress(bytes_total > 0 ? static_cast<double>(bytes_done) * 100.0 / static_cast<double>(bytes_total)
                                        : 100.0);
        // TerminalOutput::counts takes signed byte counts, so the unsigned totals are converted
        // here.
        output.counts(files_done, files_total, static_cast<long long>(bytes_done), static_cast<long long>(bytes_total));
    };
}

// Gathers the folder's problems from check_server_folder and the release's from check_release into
// one list. Warnings are printed but never change the exit status, which is FAILED only when some
// problem was found.
int run_check(const Options& options, cli::TerminalOutput& output) {
    // Read first: a key that cannot be read checks nothing.
    std::optional<std::string> public_key;
    if (options.public_key) {
        public_key = read_file_bytes(to_fs_path(*options.public_key));
    }
    output.message(fmt::format("Checking {}", options.check_dir.value()));
    auto problems = cli::check_server_folder(to_fs_path(*options.check_dir), show_on(output));
    // The key's PEM text is passed on as it is; check_release converts it and reports a key no
    // patcher could be built with.
    const cli::ReleaseFindings release = cli::check_release(to_fs_path(*options.check_dir), public_key);
    // Release problems follow the folder's, so problems with the files are printed first.
    problems.insert(problems.end(), release.problems.begin(), release.problems.end());
    output.finish();
    for (const std::string& warning : release.warnings) {
        std::cerr << "Warning: " << warning << '\n';
    }
    for (const std::string& problem : problems) {
        std::cerr << problem << '\n';
    }
    if (!problems.empty()) {
        // One problem prints "1 problem found.", while three print "3 problems found.".
        std::cerr << fmt::format("{} problem{} found.", problems.size(), problems.size() == 1 ? "" : "s") << std::endl;
        return FAILED;
    }
    // With --quiet, a clean check prints nothing, and only the exit status 0 tells the result.
    if (!options.quiet) {
        std::cout << "The server folder is complete." << std::endl;
    }
    return 0;
}

// Returns 0 whenever make_key_files returns, so a refusal can only leave this function as an
// exception, which main's catch reports. The private key path is printed as the operator typed it,
// the public one as make_key_files derived it.
int run_make_key(const Options& options) {
    const fs::path public_key = cli::make_key_files(to_fs_path(*options.make_key));
    if (!options.quiet) {
        std::cout << fmt::format("Private key: {} (keep it secret and off the patch server)\n", *options.make_key)
                  << fmt::format("Public key: {} (build the patcher with -DDORAZO_LIST_PUBLIC_KEY={})",
                                 from_fs_path(public_key), from_fs_path(public_key))
                  << std::endl;
    }
    return 0;
}

// The key is read and parsed before refresh_release runs, so a bad key file changes nothing on the
// server. The clock is floored to whole seconds because refresh_release takes sys_seconds. Its
// runtime_error on a foreign signature or stale lists reaches main's catch, giving exit status
// FAILED.
int run_refresh(const Options& options) {
    const SigningKey key = SigningKey::from_private_key_pem(cli::read_private_key_file(to_fs_path(options.refresh.at(0))));
    const ReleaseStatement statement = cli::refresh_release(
        to_fs_path(options.refresh.at(1)), key, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (!options.quiet) {
        std::cout << fmt::format("Release {} signed, valid until {}.", statement.sequence, utc_text(statement.expires))
                  << std::endl;
    }
    return 0;
}

// Returns FAILED when publish_client refuses (ok is false), printing its problems. Skipped special
// files are printed in either case, since they are what the publish left out.
int run_publish(const Options& options, cli::TerminalOutput& output) {
    // Read before anything is written: a key that cannot sign publishes nothing.
    std::optional<SigningKey> key;
    if (options.sign_key) {
        key.emplace(SigningKey::from_private_key_pem(cli::read_private_key_file(to_fs_path(*options.sign_key))));
    }
    output.message(fmt::format("Publishing {} into {}", options.client_dir, options.server_dir));
    // The flags are copied because `options` is const and signing_key must point at the key parsed
    // here.
    cli::PublishOptions publish = options.publish;
    // The pointer aims into the local optional `key`, which stays valid for the whole
    // publish_client call; nullptr means an unsigned publish.
    publish.signing_key = key ? &*key : nullptr;
    const cli::PublishResult result = cli::publish_client(to_fs_path(options.client_dir),
                                                          to_fs_path(options.server_dir), show_on(output), publish);
    output.finish();
    for (const std::string& skipped : result.skipped) {
        std::cerr << skipped << '\n';
    }
    if (!result.ok) {
        for (const std::string& problem : result.problems) {
            std::cerr << problem << '\n';
        }
        // PublishResult promises that nothing was written when ok is false, and this line tells
        // the operator so.
        std::cerr << "Nothing was published." << std::endl;
        return FAILED;
    }
    if (!options.quiet) {
        // listed counts rows of the new file list, and copied counts only files actually copied,
        // so an unchanged rebuild can show many listed and none copied.
        std::cout << fmt::format("{} files listed in {}, {} copied.\n", result.listed, CSV_FILENAME, result.copied);
        for (const std::string& path : result.newly_retired) {
            std::cout << fmt::format("Retired: {}\n", path);
        }
        for (const std::string& name : result.removed_signatures) {
            std::cout << fmt::format("Removed signature: {}\n", name);
        }
        for (const fs::path& signature : result.signatures) {
            std::cout << fmt::format("Signed: {}\n", from_fs_path(signature.filename()));
        }
        // key is set only with --sign, so an unsigned publish prints no sequence.
        if (key) {
            std::cout << fmt::format("Release {} signed, valid for {} days.\n", result.sequence,
                                     RELEASE_VALIDITY.count());
        }
        std::cout.flush();
    }
    return 0;
}

}  // namespace

// Sets up UTF-8 arguments and the console, then registers options whose excludes and needs forbid
// mixed forms, and parses them. It then runs one action: --make-key first, then --refresh, then
// --check, and otherwise a publish of CLIENT_DIR into SERVER_DIR.
int main(int argc, char** argv) {
    dorazo::exit_on_uncaught_exception(FAILED);
    const cli::Utf8Console console;
    // UTF-8 from here on, whatever the system's code page.
    dorazo::ArgumentVector arguments(dorazo::program_arguments(argc, argv));
    CLI::App app{"Publish a client build for the Dorazo patcher, or check a server folder", "dorazo-publish"};
    Options options;
    cli::add_version_flag(app, "dorazo-publish");
    // CLIENT_DIR must already exist. SERVER_DIR has no such check because publish_client creates
    // it when missing.
    auto* client = app.add_option("CLIENT_DIR", options.client_dir, "The client build to publish")
                       ->check(CLI::ExistingDirectory);
    auto* server = app.add_option("SERVER_DIR", options.server_dir, "The folder the patch server serves");
    auto* check = app.add_option("--check", options.check_dir,
                                 "Verify SERVER_DIR: every listed file present with its digest, no duplicate or refused rows")
                      ->check(CLI::ExistingDirectory);
    // --check takes the server folder as its own value, so the positional arguments may not appear
    // with it.
    check->excludes(client)->excludes(server);
    auto* make_key = app.add_option("--make-key", options.make_key,
                                    "Make a key pair for signing lists: the private key in this file, the public key "
                                    "beside it (.pub.pem)");
    make_key->excludes(client)->excludes(server)->excludes(check);
    // --sign may go with the positional arguments, whose publish it signs, but never with --check
    // or --make-key.
    auto* sign = app.add_option("--sign", options.sign_key,
                                "Sign the release with this private key (PEM): the release statement "
                                "dorazo_release.json names every published file by SHA-256 and size; it and "
                                "each list get a signature beside them (<name>.sig). The key file must be its "
                                "owner's alone (chmod 600)")
                     ->check(CLI::ExistingFile)
                     ->excludes(check)
                     ->excludes(make_key);
    // --refresh excludes every other form, and expected(2) makes CLI11 reject one or three values
    // as a malformed command line.
    app.add_option("--refresh", options.refresh,
                   "Sign the release statement of SERVER_DIR again with the private key KEY.pem, with a later "
                   "sequence and an expiry 7 days on; nothing else changes (run it daily). The key file must be "
                   "its owner's alone (chmod 600)")
        ->expected(2)
        ->type_name("KEY.pem SERVER_DIR")
        ->excludes(check)
        ->excludes(make_key)
        ->excludes(sign)
        ->excludes(client)
        ->excludes(server);
    // needs(check) makes --public-key alone, or with a publish, a command-line error.
    app.add_option("--public-key", options.public_key,
                   "With --check: the public key (PEM) the release statement and the signatures beside the lists "
                   "must verify under")
        ->check(CLI::ExistingFile)
        ->needs(check);
    app.add_flag("--allow-mass-retire", options.publish.allow_mass_retire,
                 "Publish although more than a tenth of the previous list's files would be retired")
        ->excludes(check)
        ->excludes(make_key);
    app.add_flag("--skip-special", options.publish.skip_special,
                 "Leave out links to nothing, FIFOs, sockets and devices (each is named) instead of refusing")
        ->excludes(check)
        ->excludes(make_key);
    app.add_flag("--remove-signatures", options.publish.remove_signatures,
                 "Publish unsigned over a signed server folder, removing its signatures and release statement")
        ->excludes(check)
        ->excludes(make_key)
        ->excludes(sign);
    // needs(sign): restarting the sequence only means something for a signed publish.
    app.add_flag("--restart-sequence", options.publish.restart_sequence,
                 "With --sign: when SERVER_DIR's release statement is not signed by this key (anyone who can write "
                 "there could have planted its sequence) or its sequence is the last there is, sign at the clock's "
                 "sequence instead of refusing. A keyed player who accepted a higher sequence refuses every release "
                 "below it")
        ->needs(sign);
    app.add_flag("--allow-incomplete", options.publish.allow_incomplete,
                 "Publish a client folder without eqlsUIConfig.ini (every player's first run and Repatch All then "
                 "end in an error); eqgame.exe is never left out")
        ->excludes(check)
        ->excludes(make_key);
    app.add_flag("-q,--quiet", options.quiet, "Print only problems");
    app.footer(
        "Exit status: 0 done (or nothing wrong), 1 refused or a problem found (one line each on standard "
        "error), 2 a malformed command line.");
    // Handed to parse_command_line. When no mode option is given, both positional arguments must
    // be present, so "dorazo-publish CLIENT_DIR" alone is a RequiredError. It covers what excludes
    // cannot express: that some form is present at all.
    const auto require_a_form = [&] {
        if (!options.check_dir && !options.make_key && options.refresh.empty() &&
            (client->count() == 0 || server->count() == 0)) {
            throw CLI::RequiredError(
                "CLIENT_DIR and SERVER_DIR, --check SERVER_DIR, --refresh KEY.pem SERVER_DIR or --make-key KEY.pem,");
        }
    };
    // A value means the program ends now with that status; nullopt means it goes on to an action.
    if (const std::optional<int> done =
            cli::parse_command_line(app, arguments.argc(), arguments.argv(), "dorazo-publish", require_a_form)) {
        return *done;
    }

    // Built only after parsing, so --quiet and whether standard output is a terminal shape the
    // progress display.
    cli::TerminalOutput output(stdout, stderr,
                               {.is_terminal = cli::TerminalOutput::standard_output_is_terminal(), .quiet = options.quiet});
    output.set_columns_probe(cli::terminal_columns);
    try {
        if (options.make_key) {
            return run_make_key(options);
        }
        if (!options.refresh.empty()) {
            return run_refresh(options);
        }
        return options.check_dir ? run_check(options, output) : run_publish(options, output);
    } catch (const std::exception& error) {
        output.finish();
        std::cerr << "Error: " << error.what() << std::endl;
        return FAILED;
    }
}
