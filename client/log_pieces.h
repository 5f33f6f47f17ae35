#pragma once
// The naming transaction of a chat-log split: the pieces are written under
// temporary names beside the log, each created exclusively and synced to the
// disk, get their final names only once the whole log has been read and
// found to be UTF-8 (a final name is never written over: a taken number is
// skipped), and the log is deleted only if it is still exactly what was read.
// A log that changed meanwhile or cannot be deleted is kept whole and its new
// pieces are removed again. The log itself is never renamed or rewritten.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace dorazo {

// Called with the log's path once its pieces are named and before the log is
// looked at again and deleted (tests: a client writing meanwhile, or holding
// the log).
using BeforeLogRemoval = std::function<void(const std::filesystem::path&)>;

// Splits one log into pieces below max_size counted bytes each, numbered from
// start_split_number, then deletes the log as described above; failures are
// logged, never thrown. Patch worker thread.
void split_log_file(const std::filesystem::path& log, std::uint64_t max_size, long long start_split_number,
                    const BeforeLogRemoval& before_removal);

// The path of a log's piece: the file name's stem cut at its last "_", then
// "_", the number in at least five digits and the extension.
[[nodiscard]] std::filesystem::path piece_file(const std::filesystem::path& log, long long number);

}  // namespace dorazo
