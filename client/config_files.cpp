// Placeholder: eqhost.txt and eqclient.ini land here.
#include "client/config_files.h"

namespace dorazo {

void configure_eqhost(const std::string&, const nlohmann::ordered_json&) {}
void configure_eqclient(const std::string&, const nlohmann::ordered_json&) {}

}  // namespace dorazo
