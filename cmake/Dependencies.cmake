# Third-party libraries, all from Debian 12 packages.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)

add_library(dorazo_engine_deps INTERFACE)
add_library(dorazo::engine_deps ALIAS dorazo_engine_deps)
target_link_libraries(dorazo_engine_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog CLI11::CLI11 Threads::Threads)

if(WIN32)
  # Windows talks HTTP through WinHTTP and hashes and verifies through CNG.
  target_link_libraries(dorazo_engine_deps INTERFACE winhttp bcrypt ws2_32)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(dorazo_engine_deps INTERFACE CURL::libcurl OpenSSL::Crypto)
endif()

# cpp-httplib: the loopback servers of the tests and the demo patch server.
# (The mingw-w64 cross build compiles it in cmake/Windows.cmake.)
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(dorazo_httplib INTERFACE)
  add_library(dorazo::httplib ALIAS dorazo_httplib)
  target_link_libraries(dorazo_httplib INTERFACE PkgConfig::CPP_HTTPLIB)
elseif(NOT CMAKE_CROSSCOMPILING)
  find_package(httplib CONFIG REQUIRED)  # vcpkg's cpp-httplib (MSVC)
  add_library(dorazo_httplib INTERFACE)
  add_library(dorazo::httplib ALIAS dorazo_httplib)
  target_link_libraries(dorazo_httplib INTERFACE httplib::httplib)
endif()
