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
#include "app/native_file.h"
#include "app/safe_paths.h"
#include "app/text.h"
#include "patcher/delta_download.h"
#include "patcher/output_file.h"
#include "patcher/partial_download.h"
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
// A `resumable` temporary has the name a later run looks for: it may take up
// what an earlier run kept, and it is kept for the next one with its record.
class FileDownload {
public:
    FileDownload(const FileEntry& entry, DownloadWorker& worker, const DownloadContext& context,
                 fs::path temporary_path, bool resumable)
        : entry_(entry),
          worker_(worker),
          context_(context),
          temporary_path_(std::move(temporary_path)),
          resumable_(resumable) {}

    // Runs the attempts, at the lease's mirror and, when that one is set
    // aside, at the next; the temporary holds the verified file on Staged.
    // Throws what is not a transient failure (and the last transient one).
    DownloadOutcome run(MirrorLease& lease);

    // Closes and deletes the temporary file and its record.
    void discard() {
        file_.reset();
        remove_partial(temporary_path_);
        recorded_ = false;
    }

    // Closes the temporary file and keeps it, with its record, for the next
    // run; one without a record (no validator to resume it under) goes.
    void keep();

    // Done with a verified file moved away: its record goes too.
    void forget_record() {
        remove_quietly(partial_record_path(temporary_path_));
        recorded_ = false;
    }

private:
    // Takes up the partial an earlier run kept for this file: its bytes are
    // fed to the digest and the first request asks for the rest. One that
    // cannot be resumed goes.
    void take_up_kept_partial(const std::string& address);
    // Writes the record of the bytes to come under the current validator, or
    // removes it when the answer has none. Before the first byte of a body
    // reaches the temporary.
    void record_validators();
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
    // A busy mirror answered: it takes fewer downloads at once, and this one
    // gives its place back for a pause and waits for its turn again. False
    // when Cancel came first; throws `error` (with the limit named) once no
    // download of the call has received anything for no_progress_limit.
    bool wait_for_turn(MirrorLease& lease, const HttpError& error, std::size_t busy_waits, unsigned attempt);
    // Logs the retry and waits its delay; false when Cancel came first.
    bool wait_before(unsigned attempt, std::chrono::milliseconds delay, const std::string& reason);
    [[nodiscard]] std::string address_at(const MirrorLease& lease) const {
        return game_file_address(host_platform(), lease.url(), entry_, context_.digest_in_address);
    }

    const FileEntry& entry_;
    DownloadWorker& worker_;
    const DownloadContext& context_;
    const fs::path temporary_path_;
    const bool resumable_;
    bool recorded_ = false;  // a record of the bytes in the temporary is on disk
    std::string address_;    // of the request under way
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
    take_up_kept_partial(address);
    const EngineTimings& timings = context_.timings;
    const std::vector<std::chrono::milliseconds>& delays = timings.retry_delays;
    // Retries since the last attempt that received anything: an attempt that
    // made progress gives the budget back, within most_attempts in all.
    std::size_t retries = 0;
    // Busy answers waited out; they spend neither retries nor attempts.
    std::size_t busy_waits = 0;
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
                                  const HttpError* error) -> std::optional<bool> {
        if (retries == delays.size() || attempt - busy_waits >= timings.most_attempts) {
            return std::nullopt;
        }
        const std::optional<std::chrono::milliseconds> delay = context_.policy.pause_before(retries, error);
        if (!delay) {
            return std::nullopt;
        }
        ++retries;
        return wait_before(attempt + 1, *delay, reason);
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
            if (is_busy_status(error.status()) && !delays.empty()) {
                if (!wait_for_turn(lease, error, busy_waits++, attempt + 1)) {
                    return DownloadOutcome::Cancelled;
                }
                address = address_at(lease);
                continue;
            }
            const std::optional<bool> waited = next_attempt(attempt, *reason, &error);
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
            const std::optional<bool> waited = next_attempt(attempt, refused.reason, nullptr);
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
            keep();
            return DownloadOutcome::Cancelled;
        }
        const std::optional<std::string> wrong = download_mismatch(entry_, worker_.hasher->finish(), written_);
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
            discard();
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

void FileDownload::take_up_kept_partial(const std::string& address) {
    if (!exists_quietly(temporary_path_)) {
        remove_quietly(partial_record_path(temporary_path_));
        return;
    }
    const std::optional<PartialRecord> record = resumable_ ? read_partial_record(temporary_path_) : std::nullopt;
    if (!record || !record_matches(*record, entry_)) {
        logger().info("Discarding the partial download of {} an earlier run left: {}.", entry_.path,
                      record ? "it was of another version" : "its record is missing or unreadable");
        remove_partial(temporary_path_);
        return;
    }
    // Streamed into the digest, never read whole: a partial may be most of a large file.
    std::uint64_t kept = 0;
    try {
        FileReader reader(temporary_path_);
        std::vector<char>& block = worker_.write_buffer;
        for (std::size_t got = reader.read_at(kept, block.data(), block.size()); got > 0;
             got = reader.read_at(kept, block.data(), block.size())) {
            worker_.hasher->feed(std::string_view(block.data(), got));
            kept += got;
        }
        if (kept > 0 && (!entry_.expected_size || kept <= *entry_.expected_size)) {
            file_.emplace(temporary_path_, worker_.write_buffer, OutputFile::Start::after_the_end);
        }
    } catch (const std::exception& error) {
        logger().warn("Cannot resume {} from the partial download an earlier run left: {}", entry_.path,
                      error.what());
        kept = 0;
    }
    if (!file_) {
        remove_partial(temporary_path_);
        worker_.hasher->begin(entry_.expected_sha256.has_value());
        return;
    }
    written_ = kept;
    recorded_ = true;
    // The bytes came from another answer than the next: a digest that fails
    // starts the file again from the first byte.
    assembled_ = true;
    if (record->address == address) {
        etag_ = record->etag;
        if_range_ = record->if_range;
    } else {
        // One server's validator means nothing to another.
        validators_from_next_range_ = true;
    }
    logger().info("Resuming {} from byte {}, kept by an earlier run.", entry_.path, kept);
}

void FileDownload::record_validators() {
    if (!resumable_) {
        return;
    }
    try {
        if (if_range_.empty()) {
            forget_record();
            return;
        }
        write_partial_record(temporary_path_, PartialRecord{entry_.path, address_, entry_.expected_hash,
                                                            entry_.expected_sha256, entry_.expected_size, etag_,
                                                            if_range_});
        recorded_ = true;
    } catch (const std::exception& error) {
        // The download goes on; only a later run cannot resume it.
        logger().warn("Cannot record the partial download of {}: {}", entry_.path, error.what());
        forget_record();
    }
}

void FileDownload::keep() {
    if (file_) {
        try {
            file_->close();
        } catch (const std::exception&) {
            discard();
            return;
        }
        file_.reset();
    }
    if (!recorded_ || written_ == 0) {
        discard();
        return;
    }
    logger().info("Keeping the {} bytes of {} received so far: the next run resumes it.", written_, entry_.path);
}

bool FileDownload::fetch(const std::string& address) {
    address_ = address;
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
        keep();
        return false;
    } catch (const HttpError& error) {
        if (!error.aborted() || !context_.cancel_event.is_set()) {
            throw;
        }
        // The transport stopped a stalled transfer for the cancellation.
        logger().debug("Download cancelled during file: {}", entry_.path);
        keep();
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
            record_validators();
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
    record_validators();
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
    context_.progress.note();
}

bool FileDownload::part_is_whole() {
    if (file_) {
        file_->close();
        file_.reset();
    }
    // Otherwise the caller starts again from the first byte. The size and
    // SHA-256 a release statement gives must hold too.
    return !download_mismatch(entry_, worker_.hasher->finish(), written_);
}

void FileDownload::restart_from_zero() {
    // The record first: after a kill at any moment, bytes are never resumed
    // under another answer's validator.
    forget_record();
    if (file_) {
        file_.emplace(temporary_path_, worker_.write_buffer);  // truncates
    } else {
        remove_quietly(temporary_path_);
    }
    worker_.hasher->begin(entry_.expected_sha256.has_value());
    written_ = 0;
    assembled_ = false;
    etag_.clear();
    if_range_.clear();
}

bool FileDownload::wait_for_turn(MirrorLease& lease, const HttpError& error, std::size_t busy_waits,
                                 unsigned attempt) {
    const EngineTimings& timings = context_.timings;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(context_.progress.since_last());
    if (idle >= timings.no_progress_limit) {
        throw HttpError(fmt::format("{}; no download of this run has received anything for {:g} s (the "
                                    "no-progress limit), so the server is given up on",
                                    error.what(), static_cast<double>(idle.count()) / 1000.0),
                        error.status(), HttpError::Kind::Other, error.retry_after());
    }
    context_.mirrors.slow_down(lease.mirror());
    const std::vector<std::chrono::milliseconds>& delays = timings.retry_delays;
    // The pauses grow to the longest delay and stay there.
    const std::optional<std::chrono::milliseconds> pause =
        context_.policy.pause_before(std::min(busy_waits, delays.size() - 1), &error);
    logger().warn("Retrying download of {}, attempt {}, in {:g} s, when {} has room (it is busy): {}", entry_.path,
                  attempt, static_cast<double>(pause->count()) / 1000.0, lease.url(), error.what());
    return lease.pause_without_place([&] {
        if (context_.cancel_event.wait_for(*pause)) {
            logger().debug("Download cancelled for {}", entry_.path);
            keep();  // what an earlier attempt received serves the next run
            return false;
        }
        return true;
    });
}

bool FileDownload::wait_before(unsigned attempt, std::chrono::milliseconds delay, const std::string& reason) {
    logger().warn("Retrying download of {}, attempt {}, in {:g} s: {}", entry_.path, attempt,
                  static_cast<double>(delay.count()) / 1000.0, reason);
    if (context_.cancel_event.wait_for(delay)) {
        logger().debug("Download cancelled for {}", entry_.path);
        keep();
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> download_mismatch(const FileEntry& entry, const StreamDigests& digests, std::uint64_t size) {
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
    // name an in-flight download. Named for the file and its digests, so the
    // next run finds what this one keeps; the same entry twice in one call
    // gives the second a name of its own.
    std::string temporary_name =
        partial_download_name(platform, path, entry.expected_hash, entry.expected_sha256);
    const bool resumable = context.in_flight.claim(temporary_name);
    if (!resumable) {
        temporary_name = partial_download_name(platform, path, entry.expected_hash, entry.expected_sha256, worker.slot);
    }
    const auto release_name = [&] {
        if (resumable) {
            context.in_flight.release(temporary_name);
        }
    };
    const fs::path temporary_path = context.incoming / to_fs_path(temporary_name);
    if (const std::optional<std::string> link = escaping_link(context.staging, staged_path)) {
        logger().warn("Refusing to download {}: {}.", path, *link);
        release_name();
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
        // A changed large file with an old copy may need only a few of its blocks.
        switch (download_delta(entry, worker, context, temporary_path)) {
        case DeltaOutcome::Staged:
            move_replacing(temporary_path, staged_path);
            // A whole download an earlier run kept is not wanted any more.
            remove_quietly(partial_record_path(temporary_path));
            release_name();
            logger().debug("Downloaded {} to staging area", path);
            return DownloadOutcome::Staged;
        case DeltaOutcome::Cancelled:
            release_name();
            return DownloadOutcome::Cancelled;
        case DeltaOutcome::Whole:
            break;
        }
        download.emplace(entry, worker, context, temporary_path, resumable);
        MirrorLease lease(context.mirrors, worker.last_mirror);
        const DownloadOutcome outcome = download->run(lease);
        worker.last_mirror = lease.mirror();
        if (outcome != DownloadOutcome::Staged) {
            release_name();
            return outcome;
        }
        move_replacing(temporary_path, staged_path);
        download->forget_record();
        release_name();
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
            // What the network broke off (or Cancel stopped) is kept for the
            // next run; anything else, a content fault or a disk error, goes.
            if (dynamic_cast<const HttpError*>(&error) != nullptr || context.cancel_event.is_set()) {
                download->keep();
            } else {
                download->discard();
            }
        }
        release_name();
        return DownloadOutcome::Failed;
    }
}

}  // namespace dorazo
