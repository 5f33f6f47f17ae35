#include "app/signature.h"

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

bool verify_signature(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
    SignatureVerifier verifier(public_key_pem);
    verifier.update(message);
    return verifier.verify(signature);
}

}  // namespace dorazo
