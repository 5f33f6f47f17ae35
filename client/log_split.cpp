// Placeholder: chat-log splitting lands here.
#include "client/log_split.h"

namespace dorazo {

void split_logs(const std::string&, long long) {}
void split_log_file(const std::string&, std::uint64_t, long long) {}
std::string extract_unique_name(const std::string&) { return {}; }
long long get_highest_split_number(const std::string&, const std::string&) { return 0; }

}  // namespace dorazo
