#include "app/signature.h"

#include <exception>

#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"
#include "build_config.h"

namespace dorazo {

std::string signature_file_name(std::string_view list_name) { return std::string(list_name) + ".sig"; }

std::optional<std::string> built_in_list_public_key() {
    static constexpr std::string_view pem = DORAZO_LIST_PUBLIC_KEY_PEM;
    if (pem.empty()) {
        return std::nullopt;
    }
    return std::string(pem);
}

std::optional<std::string> list_public_key_in_force() {
    if (auto built_in = built_in_list_public_key()) {
        return built_in;
    }
    const std::optional<std::string> file = environment_variable("DORAZO_LIST_PUBLIC_KEY_FILE");
    if (!file || file->empty()) {
        return std::nullopt;
    }
    try {
        return read_file_bytes(to_fs_path(*file));
    } catch (const std::exception& error) {
        logger().error("Failed to read the list public key {}: {}", *file, error.what());
        return std::string();
    }
}

bool verify_signature(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
    SignatureVerifier verifier(public_key_pem);
    verifier.update(message);
    return verifier.verify(signature);
}

}  // namespace dorazo
