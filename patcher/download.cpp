#include "patcher/download.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"
#include "app/safe_paths.h"
#include "app/text.h"
#include "patcher/output_file.h"
#include "patcher/server_paths.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Each worker's write buffer: pieces of CHUNK_SIZE gather here and reach the
// disk 16 KiB at a time. Kept for all the downloads of a worker. Larger
// writes are slower, not faster, on current Linux kernels, which then fill the
// page cache with large blocks of fresh memory (measured with three parallel
// downloads: 64 KiB and 1 MiB writes cost two to four times the system time
// of 16 KiB writes).
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{16} * 1024;

// Thrown by a download's receiver when it sees the cancel flag: the transfer
// stops and this reaches the download through the HTTP client.
struct DownloadCancelled {};

// Thrown when a resumed request's answer cannot be appended to the bytes
// already written (a range that starts elsewhere, another version of the file).
struct RangeRefused {
    std::string reason;
};

// Thrown when a mirror's answer is not the file asked for, whatever the
// network did: a body longer than the release statement's size, a body in a
// coding it was not asked for. Another mirror may serve it.
struct ContentRefused {
    std::string reason;
};

// The statuses a busy or briefly broken server answers with; anything else
// from 400 to 599 stays the same however often it is asked.
bool is_transient_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Why a failed request is worth another attempt, or nothing when it is not.
// A server that cannot be reached at all is worth one only after an earlier
// attempt reached it: then the connection dropped and comes back, where on a
// first attempt it is a dead server or a wrong name.
std::optional<std::string> transient_reason(const HttpError& error, bool reached_before) {
    if (error.aborted()) {
        return std::nullopt;
    }
    if (is_transient_status(error.status()) || error.interrupted() || (error.unreachable() && reached_before)) {
        return error.what();
    }
    return std::nullopt;
}

// Why a finished download is not the file `entry` describes, or nothing when
// it is: the list's MD5, and the size and SHA-256 of the release statement.
std::optional<std::string> mismatch(const FileEntry& entry, const StreamDigests& digests, std::uint64_t size) {
    if (digests.md5 != entry.expected_hash) {
        return fmt::format("does not match its expected hash {} (got {})", entry.expected_hash, digests.md5);
    }
    if (entry.expected_size && size != *entry.expected_size) {
        return fmt::format("has {} bytes where the release statement gives {}", size, *entry.expected_size);
    }
    if (entry.expected_sha256 && digests.sha256 != entry.expected_sha256) {
        return fmt::format("does not match the SHA-256 {} of the release statement (got {})", *entry.expected_sha256,
                           digests.sha256.value_or("none"));
    }
    return std::nullopt;
}

// The first byte of a "bytes FIRST-LAST/LENGTH" Content-Range; nothing when malformed.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    std::uint64_t first = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (error != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-') {
        return std::nullopt;
    }
    return first;
}

// One file entry's download across its attempts: the temporary file, the
// digest of the bytes in it, and the validator of the response they came from.
class FileDownload {
public:
    FileDownload(const FileEntry& entry, DownloadWorker& worker, const DownloadContext& context,
                 fs::path temporary_path)
        : entry_(entry), worker_(worker), context_(context), temporary_path_(std::move(temporary_path)) {}

    // Runs the attempts, at the lease's mirror and, when that one is set
    // aside, at the next; the temporary holds the verified file on Staged.
    // Throws what is not a transient failure (and the last transient one).
    DownloadOutcome run(MirrorLease& lease);

    // Closes and deletes the temporary file.
    void discard() {
        file_.reset();
        remove_quietly(temporary_path_);
    }

private:
    // One request: a range request once bytes are written. Returns false when
    // the cancel flag stopped it.
    bool fetch(const std::string& address);
    void accept_head(const HttpResponse& head);
    // Tells the sink the whole file's length: the bytes written plus the answer's.
    void report_length(const HttpResponse& head);
    void receive(std::string_view block);
    // Empties the temporary and starts a fresh digest.
    void restart_from_zero();
    // After a 416 to a range request: closes the temporary and tells whether
    // the bytes in it are the whole file (their digest matches).
    bool part_is_whole();
    // Logs the retry and waits its delay; false when Cancel came first.
    bool wait_before(unsigned attempt, std::chrono::milliseconds delay, const std::string& reason);
    [[nodiscard]] std::string address_at(const MirrorLease& lease) const {
        return game_file_address(host_platform(), lease.url(), entry_, context_.digest_in_address);
    }

    const FileEntry& entry_;
    DownloadWorker& worker_;
    const DownloadContext& context_;
    const fs::path temporary_path_;
    std::optional<OutputFile> file_;
    std::uint64_t written_ = 0;  // bytes in the temporary, every one of them fed to the digest
    std::uint64_t received_ = 0; // bytes received by all attempts, kept or not
    std::string etag_;           // of the response the written bytes came from
    std::string if_range_;       // its strong ETag, else its Last-Modified, else empty
    // The written bytes came from more than one response (a resumed file).
    bool assembled_ = false;
    // Moved to another mirror: its first range answer brings the validators
    // (one server's ETag means nothing to another).
    bool validators_from_next_range_ = false;
};

DownloadOutcome FileDownload::run(MirrorLease& lease) {
    // The digest is computed while the body streams in, so the file is
    // never read back; a resumed attempt goes on feeding the same digest.
    worker_.hasher->begin(entry_.expected_sha256.has_value());
    std::string address = address_at(lease);
    const EngineTimings& timings = context_.timings;
    const std::vector<std::chrono::milliseconds>& delays = timings.retry_delays;
    // Retries since the last attempt that received anything: an attempt that
    // made progress gives the budget back, within most_attempts in all.
    std::size_t retries = 0;
    bool digest_retried = false;
    bool reached_server = false;
    // Sets the mirror aside and goes on at the next one, keeping the bytes
    // written; false when it is the last healthy mirror, which keeps the file.
    const auto leave_mirror = [&](const std::string& reason) {
        if (!context_.mirrors.set_aside(lease.mirror(), reason)) {
            return false;
        }
        const std::string left = lease.url();
        lease.move_on();
        address = address_at(lease);
        retries = 0;
        digest_retried = false;
        reached_server = false;
        etag_.clear();
        if_range_.clear();
        validators_from_next_range_ = written_ > 0;
        logger().info("Fetching {} from {} in place of {}{}", entry_.path, lease.url(), left,
                      written_ > 0 ? fmt::format(", from byte {}", written_) : std::string());
        return true;
    };
    // Logs the retry and waits; false when Cancel came first or the budget is spent.
    const auto next_attempt = [&](unsigned attempt, const std::string& reason,
                                  std::optional<std::chrono::milliseconds> asked) -> std::optional<bool> {
        if (retries == delays.size() || attempt >= timings.most_attempts) {
            return std::nullopt;
        }
        const std::chrono::milliseconds delay = asked.value_or(delays[retries]);
        ++retries;
        return wait_before(attempt + 1, delay, reason);
    };
    for (unsigned attempt = 1;; ++attempt) {
        const std::uint64_t received_before = received_;
        try {
            if (!fetch(address)) {
                return DownloadOutcome::Cancelled;
            }
            reached_server = true;
        } catch (const HttpError& error) {
            if (received_ > received_before) {
                retries = 0;
            }
            std::optional<std::string> reason = transient_reason(error, reached_server);
            reached_server = reached_server || !error.unreachable();
            if (!reason && error.status() == 416 && written_ > 0) {
                // The range starts at the end of the file: the part may be the
                // whole of it, received before the connection broke.
                if (part_is_whole()) {
                    logger().debug("The server has no bytes after the {} already received of {}; they are the "
                                   "whole file.",
                                   written_, entry_.path);
                    return DownloadOutcome::Staged;
                }
                reason = fmt::format("the server refused the range from byte {} ({})", written_, error.what());
                restart_from_zero();
            }
            if (!error.aborted() && leave_mirror(error.what())) {
                continue;
            }
            if (!reason) {
                throw;
            }
            std::optional<std::chrono::milliseconds> asked;
            if (const std::optional<std::chrono::seconds> retry_after = parse_retry_after(error.retry_after());
                retry_after && *retry_after <= timings.longest_retry_after &&
                (error.status() == 429 || error.status() == 503)) {
                asked = *retry_after;
            }
            const std::optional<bool> waited = next_attempt(attempt, *reason, asked);
            if (!waited) {
                throw;
            }
            if (!*waited) {
                return DownloadOutcome::Cancelled;
            }
            continue;
        } catch (const ContentRefused& refused) {
            reached_server = true;
            restart_from_zero();
            if (leave_mirror(refused.reason)) {
                continue;
            }
            throw std::runtime_error(refused.reason);
        } catch (const RangeRefused& refused) {
            reached_server = true;
            restart_from_zero();
            const std::optional<bool> waited = next_attempt(attempt, refused.reason, std::nullopt);
            if (!waited) {
                throw std::runtime_error(refused.reason);
            }
            if (!*waited) {
                return DownloadOutcome::Cancelled;
            }
            continue;
        }

        if (!file_) {
            // An empty body: no block arrived, so the file is created here.
            if (context_.cancel_event.is_set()) {
                logger().debug("Download cancelled for {}", entry_.path);
                return DownloadOutcome::Cancelled;
            }
            file_.emplace(temporary_path_, worker_.write_buffer);
        }
        file_->close();
        file_.reset();
        if (context_.cancel_event.is_set()) {
            logger().debug("Download cancelled after file written: {}", entry_.path);
            remove_quietly(temporary_path_);
            return DownloadOutcome::Cancelled;
        }
        const std::optional<std::string> wrong = mismatch(entry_, worker_.hasher->finish(), written_);
        if (!wrong) {
            return DownloadOutcome::Staged;
        }
        // A whole body of one answer is the mirror's own copy: another
        // version than the list's. A resumed one may hold bytes of two
        // versions and is first fetched once more from the first byte.
        const bool one_answer = !assembled_;
        restart_from_zero();
        if ((one_answer || digest_retried) &&
            leave_mirror(fmt::format("it served {} that {}", entry_.path, *wrong))) {
            continue;
        }
        if (digest_retried) {
            remove_quietly(temporary_path_);
            logger().error("Downloaded file {} {}; discarded ({}).", entry_.path, *wrong, address);
            return DownloadOutcome::Failed;
        }
        // Once more from the first byte: a resumed file may hold bytes of
        // two versions, and a whole one may have been damaged on the way.
        digest_retried = true;
        if (!wait_before(attempt + 1, std::chrono::milliseconds(0), "it " + *wrong)) {
            return DownloadOutcome::Cancelled;
        }
    }
}

bool FileDownload::fetch(const std::string& address) {
    HttpRequestOptions options = context_.options;
    // The digest and a resumed range are of the bytes as they are.
    options.accept_encoding = BodyEncoding::Identity;
    if (written_ > 0) {
        options.headers.emplace_back("Range", fmt::format("bytes={}-", written_));
        if (!if_range_.empty()) {
            options.headers.emplace_back("If-Range", if_range_);
        }
    }
    options.on_head = [this](const HttpResponse& head) { accept_head(head); };
    try {
        (void)worker_.client->get_streamed(
            address,
            [this](std::string_view block) {
                receive(block);
                return true;
            },
            options);
    } catch (const DownloadCancelled&) {
        discard();
        return false;
    } catch (const HttpError& error) {
        if (!error.aborted() || !context_.cancel_event.is_set()) {
            throw;
        }
        // The transport stopped a stalled transfer for the cancellation.
        logger().debug("Download cancelled during file: {}", entry_.path);
        discard();
        return false;
    }
    return true;
}

void FileDownload::accept_head(const HttpResponse& head) {
    // The bytes as they are were asked for: a coded body would fail its
    // digest, and a range of it would be a range of the coding.
    if (!head.content_encoding.empty() && ascii_lower(head.content_encoding) != "identity") {
        throw ContentRefused{fmt::format(
            "it sent {} compressed (Content-Encoding: {}) where the file as it is was asked for; the server "
            "compresses files it should send as they are (Apache: force-gzip or SetOutputFilter DEFLATE for "
            "every file)",
            entry_.path, head.content_encoding)};
    }
    if (head.status == 206) {
        const std::optional<std::uint64_t> start = content_range_start(head.content_range);
        if (written_ == 0 || !start || *start != written_) {
            throw RangeRefused{fmt::format("the server answered with the range \"{}\" where byte {} was asked for",
                                           head.content_range, written_)};
        }
        if (validators_from_next_range_) {
            validators_from_next_range_ = false;
            etag_ = head.etag;
            const bool strong_etag = !head.etag.empty() && !head.etag.starts_with("W/");
            if_range_ = strong_etag ? head.etag : head.last_modified;
        }
        // The server may ignore If-Range: bytes of another version are never appended.
        if (!etag_.empty() && head.etag != etag_) {
            throw RangeRefused{fmt::format("the file changed on the server (ETag {} instead of {})",
                                           head.etag.empty() ? "none" : head.etag, etag_)};
        }
        assembled_ = true;
        report_length(head);
        return;
    }
    // A whole body: whatever was written goes.
    validators_from_next_range_ = false;
    if (written_ > 0) {
        logger().debug("The server sent {} whole again; starting from the first byte.", entry_.path);
        restart_from_zero();
    }
    etag_ = head.etag;
    const bool strong_etag = !head.etag.empty() && !head.etag.starts_with("W/");
    if_range_ = strong_etag ? head.etag : head.last_modified;
    report_length(head);
}

void FileDownload::report_length(const HttpResponse& head) {
    // The size the release statement gives is the file's, whatever the server says.
    if (entry_.expected_size) {
        if (context_.gui != nullptr) {
            context_.gui->update_download_length(worker_.slot, *entry_.expected_size);
        }
        return;
    }
    std::uint64_t length = 0;
    const std::string_view text = head.content_length;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (context_.gui != nullptr && !text.empty() && error == std::errc() && end == text.data() + text.size()) {
        context_.gui->update_download_length(worker_.slot, written_ + length);
    }
}

void FileDownload::receive(std::string_view block) {
    // Nothing past the size the release statement gives is kept: a server
    // that goes on sending does not fill the disk.
    if (entry_.expected_size && block.size() > *entry_.expected_size - written_) {
        throw ContentRefused{fmt::format("the server sent more than the {} bytes the release statement gives for {}",
                                         *entry_.expected_size, entry_.path)};
    }
    if (!file_) {
        if (context_.cancel_event.is_set()) {
            logger().debug("Download cancelled for {}", entry_.path);
            throw DownloadCancelled{};
        }
        file_.emplace(temporary_path_, worker_.write_buffer);
    }
    for (std::size_t offset = 0; offset < block.size(); offset += CHUNK_SIZE) {
        if (context_.cancel_event.is_set()) {
            logger().debug("Download cancelled during file: {}", entry_.path);
            throw DownloadCancelled{};
        }
        file_->write(block.substr(offset, CHUNK_SIZE));
    }
    worker_.hasher->feed(block);
    written_ += block.size();
    received_ += block.size();
}

bool FileDownload::part_is_whole() {
    if (file_) {
        file_->close();
        file_.reset();
    }
    // Otherwise the caller starts again from the first byte. The size and
    // SHA-256 a release statement gives must hold too.
    return !mismatch(entry_, worker_.hasher->finish(), written_);
}

void FileDownload::restart_from_zero() {
    if (file_) {
        file_.emplace(temporary_path_, worker_.write_buffer);  // truncates
    }
    worker_.hasher->begin(entry_.expected_sha256.has_value());
    written_ = 0;
    assembled_ = false;
    etag_.clear();
    if_range_.clear();
}

bool FileDownload::wait_before(unsigned attempt, std::chrono::milliseconds delay, const std::string& reason) {
    logger().warn("Retrying download of {}, attempt {}, in {:g} s: {}", entry_.path, attempt,
                  static_cast<double>(delay.count()) / 1000.0, reason);
    if (context_.cancel_event.wait_for(delay)) {
        logger().debug("Download cancelled for {}", entry_.path);
        discard();
        return false;
    }
    return true;
}

}  // namespace

std::string digest_query(const FileEntry& entry) {
    // The release statement's SHA-256 where a build with a key has one: the
    // stronger digest keys the caches.
    if (entry.expected_sha256) {
        return "?sha256=" + *entry.expected_sha256;
    }
    return "?md5=" + entry.expected_hash;
}

std::string game_file_address(Platform platform, std::string_view base_url, const FileEntry& entry,
                              bool with_digest) {
    std::string address = download_address(platform, base_url, entry.path);
    if (with_digest) {
        address += digest_query(entry);
    }
    return address;
}

fs::path staged_relative_path(const std::string& path) {
    return to_fs_path(normalize_path(host_platform(), path)).lexically_normal();
}

DownloadOutcome download_one(const FileEntry& entry, DownloadWorker& worker, const DownloadContext& context) {
    const std::string& path = entry.path;
    if (context.cancel_event.is_set()) {
        logger().debug("Download cancelled for {}", path);
        return DownloadOutcome::Cancelled;
    }
    if (!is_safe_server_path(context.staging, path)) {
        logger().error("Refusing to download {}: the path is absolute or leads out of the staging folder.", path);
        return DownloadOutcome::Failed;
    }
    if (context.release_checked && (!entry.expected_size || !entry.expected_sha256)) {
        logger().error("Refusing to download {}: the release statement does not name it.", path);
        return DownloadOutcome::Failed;
    }
    const Platform platform = host_platform();
    const fs::path staged_path = path_below(context.staging, path);
    // In a folder of their own, beside the staging folder: no listed path can
    // name an in-flight download.
    const fs::path temporary_path =
        context.incoming / to_fs_path(temporary_download_name(platform, path, worker.slot));
    if (const std::optional<std::string> link = escaping_link(context.staging, staged_path)) {
        logger().warn("Refusing to download {}: {}.", path, *link);
        return DownloadOutcome::Failed;
    }

    std::optional<FileDownload> download;
    try {
        fs::create_directories(staged_path.parent_path());
        if (!worker.client) {
            worker.client.emplace();
        }
        if (worker.write_buffer.empty()) {
            worker.write_buffer.resize(WRITE_BUFFER_SIZE);
        }
        if (!worker.hasher) {
            worker.hasher.emplace();
        }
        download.emplace(entry, worker, context, temporary_path);
        MirrorLease lease(context.mirrors, worker.last_mirror);
        const DownloadOutcome outcome = download->run(lease);
        worker.last_mirror = lease.mirror();
        if (outcome != DownloadOutcome::Staged) {
            return outcome;
        }
        move_replacing(temporary_path, staged_path);
        logger().debug("Downloaded {} to staging area", path);
        logger().info("Downloaded {} from {}", path, lease.url());
        return DownloadOutcome::Staged;
    } catch (const std::exception& error) {
        if (context.cancel_event.is_set()) {
            logger().debug("Download for {} was canceled mid-process.", path);
        } else {
            logger().error("Error downloading {}: {}", path, error.what());
        }
        if (download) {
            download->discard();
        }
        remove_quietly(temporary_path);
        return DownloadOutcome::Failed;
    }
}

}  // namespace dorazo
