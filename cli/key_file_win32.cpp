#include "cli/key_file.h"

#include "app/files.h"

namespace dorazo::cli {

// A Windows key is guarded by the access lists of its folder, which the mode
// and owner rule does not describe (key_file_refusal lets every Windows key
// sign); it is read as it is.
std::string read_private_key_file(const std::filesystem::path& path) { return read_file_bytes(path); }

}  // namespace dorazo::cli
