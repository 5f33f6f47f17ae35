// Copies that carry a file's times and permission bits along with its content.
#include <system_error>

#include "app/files.h"
#include "app/native_file.h"

namespace dorazo {

namespace fs = std::filesystem;

void copy_file_with_metadata(const fs::path& from, const fs::path& to) {
    const FileTimes times = read_file_times(from);
    const fs::perms permissions = fs::status(from).permissions();
    const fs::path temporary = temporary_sibling(to);
    try {
        fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
        // Times before permissions: on Windows a read-only file takes no new times.
        write_file_times(temporary, times);
        fs::permissions(temporary, permissions, fs::perm_options::replace);
        move_replacing(temporary, to);
    } catch (...) {
        std::error_code ignored;
        fs::permissions(temporary, fs::perms::owner_write, fs::perm_options::add, ignored);
        remove_quietly(temporary);
        throw;
    }
}

}  // namespace dorazo
