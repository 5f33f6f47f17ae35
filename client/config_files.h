#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace dorazo {

// Writes "[LoginServer]" LF "Host=<endpoint>" (no final line end) in text mode;
// the EQEmu endpoint when use_eqemu equals 1. Never throws.
void configure_eqhost(const std::string& eqhost_file, const nlohmann::ordered_json& use_eqemu);

// Creates eqclient.ini from the built-in default when missing, then sets every
// Sound= line (or appends one) to TRUE when enable_sound equals 1, else FALSE.
// The rewrite goes beside the file and is renamed over it. Never throws.
void configure_eqclient(const std::string& eqclient_file, const nlohmann::ordered_json& enable_sound);

}  // namespace dorazo
