#pragma once
// The key files of tests/keys, compiled into the engine tests so that the
// Windows build reads the same bytes under Wine. Each file is named for what
// the program must do with it: "accepted-..." or "refused-...".

#include <string>
#include <vector>

namespace dorazo::test {

struct KeyFixture {
    std::string name;  // the file name
    std::string pem;   // its bytes
};

[[nodiscard]] const std::vector<KeyFixture>& key_fixtures();

}  // namespace dorazo::test
