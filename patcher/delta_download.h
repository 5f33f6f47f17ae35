#pragma once
// A changed large file fetched as a delta: the blocks the player's old copy
// already holds are copied into the new file at their new offsets, and only
// the missing runs are fetched, with single-range requests on the file's usual
// address. The published block index (app/block_index.h) says which blocks
// the new file has. Runs on a download pool thread, inside download_one.

#include <filesystem>
#include <string>

#include "patcher/download.h"

namespace dorazo {

enum class DeltaOutcome {
    Staged,     // `temporary_path` holds the new file, checked as a whole download is
    Cancelled,  // the cancel flag stopped it
    Whole,      // no delta: the file is to be fetched whole (the reason is logged)
};

// Fetches `entry` by delta into `temporary_path` when the old copy in the
// game folder and the file's block index make it pay; otherwise, and on
// any failure of the attempt, returns Whole with nothing left behind and
// the reason logged ("Fetching PATH whole: REASON"). A fetched run whose
// blocks do not match the index sets its mirror aside and is asked of the
// next one; on the last healthy mirror the file goes whole. The file passes
// the list's MD5 (and the release statement's size and SHA-256 where given)
// before Staged. Logs per file the bytes reused and fetched. Throws only
// for faults outside the attempt's own handling.
[[nodiscard]] DeltaOutcome download_delta(const FileEntry& entry, DownloadWorker& worker,
                                          const DownloadContext& context,
                                          const std::filesystem::path& temporary_path);

}  // namespace dorazo
