#include "app/md5.h"

#include <string_view>

namespace dorazo {

std::string md5_hex_upper(std::string_view bytes) {
    Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.final_hex_upper();
}

}  // namespace dorazo
