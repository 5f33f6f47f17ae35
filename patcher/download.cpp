#include "patcher/download.h"

#include <exception>
#include <system_error>

#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"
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

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

fs::path staged_path_for(const std::string& staging, const std::string& path) {
    const Platform platform = host_platform();
    return to_fs_path(normalize_path(platform, join_path(platform, staging, path)));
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
    const Platform platform = host_platform();
    const std::string address = download_address(platform, context.base_url, path);
    const fs::path staged_path = staged_path_for(context.staging, path);
    // In a folder of their own, beside the staging folder: no listed path can
    // name an in-flight download.
    const fs::path temporary_path =
        to_fs_path(join_path(platform, context.incoming, temporary_download_name(platform, path, worker.slot)));
    if (const std::optional<std::string> link = escaping_link(to_fs_path(context.staging), staged_path)) {
        logger().warn("Refusing to download {}: {}.", path, *link);
        return DownloadOutcome::Failed;
    }

    std::optional<OutputFile> file;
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
        // The digest is computed while the body streams in, so the file is
        // never read back.
        PipelinedMd5& md5 = *worker.hasher;
        md5.begin();
        const auto receive = [&](std::string_view block) {
            if (!file) {
                if (context.cancel_event.is_set()) {
                    logger().debug("Download cancelled for {}", path);
                    throw DownloadCancelled{};
                }
                file.emplace(temporary_path, worker.write_buffer);
            }
            for (std::size_t offset = 0; offset < block.size(); offset += CHUNK_SIZE) {
                const std::string_view chunk = block.substr(offset, CHUNK_SIZE);
                if (context.cancel_event.is_set()) {
                    logger().debug("Download cancelled during file: {}", path);
                    throw DownloadCancelled{};
                }
                file->write(chunk);
            }
            md5.feed(block);
            return true;
        };
        try {
            (void)worker.client->get_streamed(address, receive, context.options);
        } catch (const DownloadCancelled&) {
            file.reset();
            remove_quietly(temporary_path);
            return DownloadOutcome::Cancelled;
        } catch (const HttpError& error) {
            if (!error.aborted() || !context.cancel_event.is_set()) {
                throw;
            }
            // The transport stopped a stalled transfer for the cancellation.
            logger().debug("Download cancelled during file: {}", path);
            file.reset();
            remove_quietly(temporary_path);
            return DownloadOutcome::Cancelled;
        }
        if (!file) {
            // An empty body: no block arrived, so the file is created here.
            if (context.cancel_event.is_set()) {
                logger().debug("Download cancelled for {}", path);
                return DownloadOutcome::Cancelled;
            }
            file.emplace(temporary_path, worker.write_buffer);
        }
        file->close();
        file.reset();
        if (context.cancel_event.is_set()) {
            logger().debug("Download cancelled after file written: {}", path);
            remove_quietly(temporary_path);
            return DownloadOutcome::Cancelled;
        }

        const std::string digest = md5.finish();
        if (digest != entry.expected_hash) {
            remove_quietly(temporary_path);
            logger().error("Downloaded file {} does not match its expected hash {} (got {}); discarded.", path,
                           entry.expected_hash, digest);
            return DownloadOutcome::Failed;
        }
        move_replacing(temporary_path, staged_path);
        logger().debug("Downloaded {} to staging area", path);
        return DownloadOutcome::Staged;
    } catch (const std::exception& error) {
        if (context.cancel_event.is_set()) {
            logger().debug("Download for {} was canceled mid-process.", path);
        } else {
            logger().error("Error downloading {}: {}", path, error.what());
        }
        file.reset();
        remove_quietly(temporary_path);
        return DownloadOutcome::Failed;
    }
}

}  // namespace dorazo
