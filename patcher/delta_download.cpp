/*
 * Patches a game file by delta: it fetches the file's block index from a mirror, copies every
 * block the old copy in the game directory already holds into a ".delta" file of the new file's
 * size, fetches the missing blocks with HTTP range requests, and finally hashes the whole
 * assembled file again. DeltaDownload holds one attempt's state (the index, the open file, one
 * presence flag per block, byte counts and mirrors used), and run() calls its steps in a fixed
 * order: fetch_index, reuse_old_copy, missing_runs, fetch_run for each run, check_assembled.
 * Control leaves through exceptions: GoWhole and DeltaCancelled reach download_delta, while
 * RunRefused is handled inside fetch_run. download_delta screens the entry, runs the attempt and
 * turns each ending into Staged, Whole or Cancelled, removing the partial file on every path but
 * success.
 */
#include "patcher/delta_download.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/block_index.h"
#include "app/bounded_fetch.h"
#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "app/sha256.h"
#include "app/text.h"
#include "patcher/server_paths.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// More ranges than this and the requests' own cost and the CDN's per-request
// latency eat what the delta saves: the file goes whole.
constexpr std::size_t MOST_RANGES = 64;
// Missing runs this many blocks apart or less are fetched as one range: a
// few blocks fetched again cost less than a request more.
constexpr std::size_t JOINED_GAP_BLOCKS = 2;
// The largest index a build without the key fetches (nothing pins its
// length there): that of an 8 GiB file, about 10 MB.
constexpr std::uint64_t UNPINNED_INDEX_LIMIT_FILE_SIZE = std::uint64_t{8} * 1024 * 1024 * 1024;
// The assembled file is read back for its digests in pieces this large.
constexpr std::size_t CHECK_READ_SIZE = std::size_t{1} << 20;

// The delta does not go on: the file is fetched whole, for this reason.
struct GoWhole {
    // Logged by download_delta after "Fetching PATH whole: ".
    std::string reason;
};
// The cancel flag stopped the delta.
struct DeltaCancelled {};
// A mirror sent bytes that are not the blocks asked for.
struct RunRefused {
    // Handed to the mirror set when the mirror is set aside; if no other mirror is left, it
    // becomes the GoWhole reason.
    std::string reason;
};

// A run of missing blocks fetched with one range request: blocks [first, past).
struct Run {
    // Half open: blocks 4 to 6 are first = 4, past = 7.
    std::size_t first = 0;
    std::size_t past = 0;
};

// The first and last byte of a "bytes FIRST-LAST/LENGTH" Content-Range; nothing when malformed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range_bounds(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const char* const end = value.data() + value.size();
    const std::from_chars_result first_read = std::from_chars(value.data(), end, first);
    // The first number must be followed directly by '-'.
    if (first_read.ec != std::errc() || first_read.ptr == end || *first_read.ptr != '-') {
        return std::nullopt;
    }
    const char* const last_begin = first_read.ptr + 1;
    const std::from_chars_result last_read = std::from_chars(last_begin, end, last);
    if (last_read.ec != std::errc() || last_read.ptr == last_begin || last_read.ptr == end || *last_read.ptr != '/') {
        return std::nullopt;
    }
    return std::pair{first, last};
}

// One delta attempt for one file. It keeps references to the entry, worker and context, so those
// must outlive it.
class DeltaDownload {
public:
    DeltaDownload(const FileEntry& entry, DownloadWorker& worker, const DownloadContext& context,
                  fs::path temporary_path, fs::path old_copy)
        : entry_(entry),
          worker_(worker),
          context_(context),
          temporary_path_(std::move(temporary_path)),
          old_copy_(std::move(old_copy)) {}

    // Throws GoWhole, DeltaCancelled, or what it cannot handle.
    void run();
    // Closes the file being assembled (before it is removed: Windows removes no open file).
    void close() {
        if (file_.is_open()) {
            file_.close();
        }
    }

private:
    BlockIndex fetch_index();
    void reuse_old_copy();
    [[nodiscard]] std::vector<Run> missing_runs() const;
    void fetch_run(const Run& run);
    void check_assembled();
    void write_block(std::size_t block, std::string_view bytes);
    [[nodiscard]] bool cancelled() const { return context_.cancel_event.is_set(); }

    const FileEntry& entry_;
    DownloadWorker& worker_;
    const DownloadContext& context_;
    const fs::path temporary_path_;
    const fs::path old_copy_;
    BlockIndex index_;
    std::fstream file_;
    // One flag per index row. Only write_block sets it, and only after the bytes are written.
    std::vector<bool> have_;
    std::uint64_t reused_ = 0;
    // Compared against the file size in run() to decide whether the delta pays.
    std::uint64_t fetched_ = 0;  // bytes received, index included
    std::uint64_t index_length_ = 0;
    // A set, so each mirror is named once in the closing log line, in sorted order.
    std::set<std::string> sources_;
};

BlockIndex DeltaDownload::fetch_index() {
    const bool pinned = entry_.block_index.has_value();
    // Pinned: the index is addressed by the SHA-256 and capped at its pinned length. Unpinned: it
    // is addressed by the MD5 and capped at the index length of an 8 GiB file.
    const DigestAlgorithm kind = pinned ? DigestAlgorithm::sha256 : DigestAlgorithm::md5;
    const std::string digest = pinned ? *entry_.expected_sha256 : entry_.expected_hash;
    const std::uint64_t limit =
        pinned ? entry_.block_index->length : block_index_length(UNPINNED_INDEX_LIMIT_FILE_SIZE);
    MirrorLease lease(context_.mirrors, worker_.last_mirror);
    // The leased mirror is recorded on the worker for its next lease.
    worker_.last_mirror = lease.mirror();
    const std::string address = download_address(host_platform(), lease.url(), block_index_path(kind, digest));
    HttpRequestOptions options = context_.options;
    // The body is measured and hashed as sent, so it is asked for uncompressed.
    options.accept_encoding = BodyEncoding::Identity;
    HttpResponse response;
    try {
        response = get_bounded(*worker_.client, address, limit, options);
    } catch (const HttpError& error) {
        // A network error that follows a cancel counts as the cancel, not as a reason to go whole.
        if (cancelled()) {
            throw DeltaCancelled{};
        }
        throw GoWhole{fmt::format("its block index could not be fetched ({})", error.what())};
    } catch (const BodyTooLarge& error) {
        throw GoWhole{fmt::format("its block index is too large ({})", error.what())};
    }
    fetched_ += response.body.size();
    index_length_ = response.body.size();
    // The received bytes must have exactly the pinned digest and length.
    if (pinned && released_file_of(response.body) !=
                      ReleasedFile{entry_.block_index->sha256, entry_.block_index->length}) {
        throw GoWhole{fmt::format("its block index at {} is not the one the release statement pins", address)};
    }
    BlockIndex index;
    try {
        index = parse_block_index(response.body);
    } catch (const BlockIndexError& error) {
        throw GoWhole{fmt::format("its block index at {} is unusable: {}", address, error.what())};
    }
    // Even a well-formed index is rejected unless it describes this file: the same digest kind and
    // digest, and the same size when a size is expected.
    if (index.digest_kind != kind || index.file_digest != digest ||
        (entry_.expected_size && index.file_size != *entry_.expected_size)) {
        throw GoWhole{fmt::format("the block index at {} is of another file", address)};
    }
    return index;
}

void DeltaDownload::write_block(std::size_t block, std::string_view bytes) {
    // Blocks land at their own offsets, in any order, because reuse_old_copy gave the file its
    // final size.
    file_.seekp(static_cast<std::streamoff>(index_.block_start(block)));
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file_) {
        // A write failure is a std::runtime_error, which download_delta turns into a whole
        // download.
        throw std::runtime_error(fmt::format("cannot write {}", from_fs_path(temporary_path_)));
    }
    have_[block] = true;
}

void DeltaDownload::reuse_old_copy() {
    {
        // The inner scope closes this stream before the file is resized and reopened for reading
        // and writing.
        std::ofstream create(temporary_path_, std::ios::binary | std::ios::trunc);
        if (!create) {
            throw std::runtime_error(fmt::format("cannot create {}", from_fs_path(temporary_path_)));
        }
    }
    fs::resize_file(temporary_path_, index_.file_size);
    file_.open(temporary_path_, std::ios::binary | std::ios::in | std::ios::out);
    if (!file_) {
        throw std::runtime_error(fmt::format("cannot open {}", from_fs_path(temporary_path_)));
    }
    // At the start no block is present; find_blocks marks the ones it finds through write_block.
    have_.assign(index_.rows.size(), false);
    (void)find_blocks(
        old_copy_, index_,
        [&](std::size_t block, std::string_view bytes) {
            write_block(block, bytes);
            reused_ += bytes.size();
        },
        [&] { return cancelled(); });
    // Any matches written before a cancel are discarded, since download_delta removes the file.
    if (cancelled()) {
        throw DeltaCancelled{};
    }
}

std::vector<Run> DeltaDownload::missing_runs() const {
    // Missing blocks are grouped into runs, and a gap of up to two present blocks is folded in.
    // Example: with only blocks 1, 2 and 5 missing, block 1 opens {1,2}, block 2 gives {1,3}, and
    // block 5 (5 − 3 = 2) gives {1,6}, so blocks 3 and 4 are fetched again. If a block 9 were
    // missing, 9 − 6 = 3 would open a new run.
    std::vector<Run> runs;
    for (std::size_t block = 0; block < have_.size(); ++block) {
        if (have_[block]) {
            continue;
        }
        // past never exceeds block here, so the subtraction cannot wrap.
        if (!runs.empty() && block - runs.back().past <= JOINED_GAP_BLOCKS) {
            runs.back().past = block + 1;
        } else {
            runs.push_back(Run{block, block + 1});
        }
    }
    return runs;
}

void DeltaDownload::fetch_run(const Run& run) {
    // Counts the pauses taken. It resets when an attempt lands any block, and a refused mirror
    // does not use it up.
    std::size_t retries = 0;
    for (;;) {
        // Blocks of the run that landed in an earlier attempt, or that the
        // old copy held (a joined gap), are not asked again at the edges.
        std::size_t next = run.first;
        while (next < run.past && have_[next]) {
            ++next;
        }
        std::size_t past = run.past;
        while (past > next && have_[past - 1]) {
            --past;
        }
        // Every block of the run is already present.
        if (next == past) {
            return;
        }
        MirrorLease lease(context_.mirrors, worker_.last_mirror);
        worker_.last_mirror = lease.mirror();
        const std::string address =
            game_file_address(host_platform(), lease.url(), entry_, context_.digest_in_address);
        const std::uint64_t first_byte = index_.block_start(next);
        // HTTP ranges include both ends, so the last byte is the last block's start plus its
        // length minus one.
        const std::uint64_t last_byte = index_.block_start(past - 1) + index_.block_length(past - 1) - 1;
        HttpRequestOptions options = context_.options;
        options.accept_encoding = BodyEncoding::Identity;
        options.headers.emplace_back("Range", fmt::format("bytes={}-{}", first_byte, last_byte));
        // The header is checked before any body byte is taken. A compressed answer or a wrong
        // Content-Range refuses this mirror only; any status other than 206 sends the whole file.
        options.on_head = [&](const HttpResponse& head) {
            if (!head.content_encoding.empty() && ascii_lower(head.content_encoding) != "identity") {
                throw RunRefused{fmt::format("it sent a range of {} compressed (Content-Encoding: {})", entry_.path,
                                             head.content_encoding)};
            }
            if (head.status != 206) {
                throw GoWhole{fmt::format("{} ignores range requests (it answered {} to one)", lease.url(),
                                          head.status)};
            }
            const auto bounds = content_range_bounds(head.content_range);
            if (!bounds || bounds->first != first_byte || bounds->second != last_byte) {
                throw RunRefused{fmt::format("it answered the range {}-{} of {} with \"{}\"", first_byte, last_byte,
                                             entry_.path, head.content_range)};
            }
        };
        // pending keeps a partial block across chunks, and landing is the next block expected.
        std::string pending;
        std::size_t landing = next;
        const auto receive = [&](std::string_view bytes) {
            if (cancelled()) {
                throw DeltaCancelled{};
            }
            context_.progress.note();
            fetched_ += bytes.size();
            pending.append(bytes);
            std::size_t used = 0;
            // Each complete block must match its index row before it is written. Example with
            // 4096-byte blocks: a 6000-byte chunk writes one block and keeps 1904 bytes pending.
            while (landing < past && pending.size() - used >= index_.block_length(landing)) {
                const std::string_view block(pending.data() + used, index_.block_length(landing));
                if (block_row(block) != index_.rows[landing]) {
                    throw RunRefused{fmt::format("it sent block {} of {} with bytes its block index does not give",
                                                 landing, entry_.path)};
                }
                write_block(landing, block);
                used += block.size();
                ++landing;
            }
            pending.erase(0, used);
            // Any byte after the last block of the range counts as an overlong answer.
            if (landing == past && !pending.empty()) {
                throw RunRefused{fmt::format("it sent more than the range {}-{} of {}", first_byte, last_byte,
                                             entry_.path)};
            }
            return true;
        };
        std::optional<std::string> failure;
        const HttpError* network_error = nullptr;
        // caught keeps a copy of the error so that network_error stays valid after the catch block
        // ends.
        std::optional<HttpError> caught;
        try {
            (void)worker_.client->get_streamed(address, receive, options);
            // The mirror counts as a source once its stream ends, even when the stream ended
            // early.
            sources_.insert(lease.url());
            if (landing == past) {
                return;
            }
            // An early end is not an HttpError, so the check below treats its message as transient
            // and the rest of the run is asked again.
            failure = fmt::format("the range {}-{} of {} ended early", first_byte, last_byte, entry_.path);
        } catch (const RunRefused& refused) {
            // A false return means no other mirror is left, so the whole file is fetched instead.
            if (!context_.mirrors.set_aside(lease.mirror(), refused.reason)) {
                throw GoWhole{refused.reason};
            }
            logger().info("Fetching the rest of {} from another mirror: {} {}.", entry_.path, lease.url(),
                          refused.reason);
            // Blocks that already landed stay, and the next pass trims them from the run's edges.
            continue;
        } catch (const HttpError& error) {
            if (cancelled()) {
                throw DeltaCancelled{};
            }
            caught.emplace(error);
            network_error = &*caught;
            failure = error.what();
            if (landing > next) {
                retries = 0;  // it made progress: the budget comes back
            }
        }
        // A transient failure: the rest of the run is asked again after the
        // run's pauses, at a mirror that has room; anything else goes whole.
        const std::optional<std::string> transient =
            network_error != nullptr ? transient_reason(*network_error, true) : failure;
        // The number of retry delays is the retry budget.
        if (!transient || retries >= context_.timings.retry_delays.size()) {
            throw GoWhole{fmt::format("a range of it failed: {}", *failure)};
        }
        // The policy may refuse a pause, and a refusal also sends the whole file.
        const std::optional<std::chrono::milliseconds> pause = context_.policy.pause_before(retries, network_error);
        if (!pause) {
            throw GoWhole{fmt::format("a range of it failed: {}", *failure)};
        }
        ++retries;
        logger().warn("Retrying a range of {} in {:g} s: {}", entry_.path,
                      static_cast<double>(pause->count()) / 1000.0, *failure);
        // Returns true as soon as Cancel sets the flag, which ends the pause at once.
        if (context_.cancel_event.wait_for(*pause)) {
            throw DeltaCancelled{};
        }
    }
}

void DeltaDownload::check_assembled() {
    // Closing flushes every written block before the file is read back.
    file_.close();
    std::ifstream in(temporary_path_, std::ios::binary);
    worker_.hasher->begin(entry_.expected_sha256.has_value());
    std::string buffer(CHECK_READ_SIZE, '\0');
    std::uint64_t size = 0;
    // The last read stops short and sets the stream's fail state, but the bytes it got are still
    // hashed and counted.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        worker_.hasher->feed(std::string_view(buffer.data(), got));
        size += got;
    }
    // Only bad() is an error; the end of the file is how the loop is expected to stop.
    if (in.bad()) {
        throw std::runtime_error(fmt::format("cannot read {}", from_fs_path(temporary_path_)));
    }
    // download_mismatch compares the digest and size with the entry. This catches a wrong block
    // from the old copy or a wrong range.
    if (const std::optional<std::string> wrong = download_mismatch(entry_, worker_.hasher->finish(), size)) {
        throw GoWhole{fmt::format("the file assembled from the delta {}", *wrong)};
    }
}

void DeltaDownload::run() {
    index_ = fetch_index();
    reuse_old_copy();
    const std::vector<Run> runs = missing_runs();
    std::uint64_t to_fetch = 0;
    for (const Run& run : runs) {
        // Each run's whole byte span is counted, joined gaps included.
        to_fetch += index_.block_start(run.past - 1) + index_.block_length(run.past - 1) - index_.block_start(run.first);
    }
    // The index and the ranges together must come to at most half the file. Example: for a 100 MB
    // file with a 1 MB index, 50 MB of runs gives 51 MB, which is more than 50 MB, so the file
    // goes whole.
    if (to_fetch + index_length_ > index_.file_size / 2) {
        throw GoWhole{fmt::format("the delta does not pay ({} of its {} bytes would be fetched)",
                                  to_fetch + index_length_, index_.file_size)};
    }
    if (runs.size() > MOST_RANGES) {
        throw GoWhole{fmt::format("the delta would need {} ranges (at most {})", runs.size(), MOST_RANGES)};
    }
    logger().info("Fetching {} by delta: {} of its {} bytes are in the old copy, {} bytes to fetch in {} range{}.",
                  entry_.path, reused_, index_.file_size, to_fetch, runs.size(), runs.size() == 1 ? "" : "s");
    // The bytes that will really come: the index and the missing runs.
    if (context_.gui != nullptr) {
        // The download's expected length becomes what is really fetched, not the file size.
        context_.gui->update_download_length(worker_.slot, index_length_ + to_fetch);
    }
    for (const Run& run : runs) {
        fetch_run(run);
    }
    check_assembled();
    std::vector<std::string> sources(sources_.begin(), sources_.end());
    logger().info("Patched {} by delta: {} bytes reused from the old copy, {} bytes fetched ({} of them its block "
                  "index){}{}.",
                  entry_.path, reused_, fetched_, index_length_, sources.empty() ? "" : " from ",
                  fmt::format("{}", fmt::join(sources, ", ")));
}

}  // namespace

DeltaOutcome download_delta(const FileEntry& entry, DownloadWorker& worker, const DownloadContext& context,
                            const fs::path& temporary_path) {
    // Without a game directory, or with a path that fails the safety check, there is no old copy
    // to read.
    if (context.game_dir.empty() || !is_safe_server_path(context.game_dir, entry.path)) {
        return DeltaOutcome::Whole;
    }
    // A build with the key fetches only the index its statement pins; a
    // build without looks for one beside every large file it holds a copy of.
    const bool pinned = entry.block_index.has_value() && entry.expected_sha256.has_value();
    // A checked release uses only a pinned index; without one the file goes whole.
    if (context.release_checked && !pinned) {
        return DeltaOutcome::Whole;
    }
    const fs::path old_copy = path_below(context.game_dir, entry.path);
    std::error_code error;
    const bool old_present = fs::is_regular_file(old_copy, error);
    const std::uintmax_t old_size = old_present ? fs::file_size(old_copy, error) : 0;
    // A missing file and a failure of either filesystem call are treated alike.
    if (!old_present || error) {
        // Only a pinned entry logs this; for an unpinned one the delta was only a speculative
        // look.
        if (pinned) {
            logger().info("Fetching {} whole: there is no old copy of it to patch.", entry.path);
        }
        return DeltaOutcome::Whole;
    }
    // An unpinned old copy under half of BLOCK_INDEX_MIN_FILE_SIZE is not worth looking for an
    // index.
    if (!pinned && old_size < BLOCK_INDEX_MIN_FILE_SIZE / 2) {
        return DeltaOutcome::Whole;  // a small file: no index to look for
    }
    if (const std::optional<std::string> link = escaping_link(context.game_dir, old_copy)) {
        logger().info("Fetching {} whole: its old copy is not read ({}).", entry.path, *link);
        return DeltaOutcome::Whole;
    }
    fs::path delta_path = temporary_path;
    // The attempt is built beside the staging file and replaces it only after a full check.
    delta_path += ".delta";
    DeltaDownload delta(entry, worker, context, delta_path, old_copy);
    const auto remove_attempt = [&] {
        // The file is closed before removal, as DeltaDownload::close explains.
        delta.close();
        std::error_code ignored;
        fs::remove(delta_path, ignored);
    };
    try {
        delta.run();
        // Only reached after check_assembled has passed.
        move_replacing(delta_path, temporary_path);
        return DeltaOutcome::Staged;
    } catch (const GoWhole& whole) {
        remove_attempt();
        logger().info("Fetching {} whole: {}.", entry.path, whole.reason);
        return DeltaOutcome::Whole;
    } catch (const DeltaCancelled&) {
        remove_attempt();
        logger().debug("Delta download cancelled for {}", entry.path);
        return DeltaOutcome::Cancelled;
    } catch (const std::exception& failure) {
        remove_attempt();
        // An error caused by a cancel, such as a failed write, reports the cancel rather than a
        // whole download.
        if (context.cancel_event.is_set()) {
            return DeltaOutcome::Cancelled;
        }
        logger().warn("Fetching {} whole: its delta failed: {}.", entry.path, failure.what());
        return DeltaOutcome::Whole;
    }
}

}  // namespace dorazo
