# Every Windows build (mingw-w64 or MSVC): the Windows version the calls need,
# the stand-in game client of the tests; then, for the mingw-w64 cross build
# only, the dependencies taken from Debian's packages (MSVC takes vcpkg's).
# Included from the root CMakeLists.txt before cmake/Dependencies.cmake.

# Windows 7 and later: the WinHTTP and CNG calls used here exist there.
target_compile_definitions(dorazo_common INTERFACE _WIN32_WINNT=0x0601 WINVER=0x0601)

# A tiny stand-in for the game client: records its arguments and working
# directory, so the tests can check how the client is started.
if(DORAZO_BUILD_TESTS)
  # Built beside engine_tests, which looks for it next to itself.
  add_executable(fake_eqgame ${PROJECT_SOURCE_DIR}/tests/windows/fake_eqgame.cpp)
  set_target_properties(fake_eqgame PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(fake_eqgame PRIVATE dorazo_common)
  # engine_tests is defined later (tests/); tie the two once the whole tree is read.
  cmake_language(DEFER CALL add_dependencies engine_tests fake_eqgame)
endif()

# Gives a command-line program its Windows resources: the tools' application
# manifest (the UTF-8 code page, long paths, no elevation; the window has its
# own), the program's multi-size icon and version information naming it by
# DESCRIPTION.
function(dorazo_windows_tool_resources target description)
  set(DORAZO_TOOL_NAME ${target})
  set(DORAZO_TOOL_DESCRIPTION "${description}")
  set(DORAZO_TOOL_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  set(DORAZO_WINDOWS_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/dorazo-patcher.ico)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/dorazo-tool.manifest.in ${DORAZO_TOOL_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/dorazo-tool.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc
                 @ONLY)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES
                              OBJECT_DEPENDS "${DORAZO_TOOL_MANIFEST};${DORAZO_WINDOWS_ICON}")
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  if(MSVC)
    # The manifest is the resource's; the linker must not add one of its own.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()

if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

# The mingw-w64 cross build from Debian's packages.
#
# Debian ships the header-only libraries under /usr/include, which cannot go on
# the cross compiler's include path whole (glibc's headers would hide the
# Windows ones). So only their folders are linked into one include folder of the
# build tree, and the packages that cmake/Dependencies.cmake asks for are
# answered by small package files written here (find_package reads the
# redirect folder before any other place):
#   nlohmann_json, CLI11  header-only as always;
#   fmt                   header-only (FMT_HEADER_ONLY);
#   spdlog                compiled once from Debian's headers (cmake/windows/spdlog.cpp),
#                         on the external fmt: header-only it costs every
#                         file that logs about 8 s of compiling;
#   GTest                 built from Debian's source of it, /usr/src/googletest;
#   pugixml               (the window) compiled from Debian's source package,
#                         which scripts/test-windows fetches like cpp-httplib's;
#   dorazo::httplib       cpp-httplib from Debian's source package (the installed
#                         header only declares), split as upstream's split.py
#                         does and its implementation compiled once.

set(DORAZO_WINDOWS_INCLUDE_DIR ${PROJECT_BINARY_DIR}/windows-include)
set(DORAZO_WINDOWS_PACKAGE_DIR ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR})
set(DORAZO_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where Debian's header-only libraries are installed")
set(DORAZO_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "Debian's GoogleTest source (package googletest)")
set(DORAZO_HTTPLIB_SOURCE_DIR ${PROJECT_BINARY_DIR}/_deps/cpp-httplib CACHE PATH
    "Unpacked source of Debian's cpp-httplib package (holds the full httplib.h); scripts/test-windows fetches it")

file(MAKE_DIRECTORY ${DORAZO_WINDOWS_INCLUDE_DIR})
foreach(entry nlohmann spdlog fmt CLI)
  if(NOT EXISTS ${DORAZO_HOST_INCLUDE_DIR}/${entry})
    message(FATAL_ERROR "${DORAZO_HOST_INCLUDE_DIR}/${entry} is missing: run scripts/install-deps --windows")
  endif()
  file(CREATE_LINK ${DORAZO_HOST_INCLUDE_DIR}/${entry} ${DORAZO_WINDOWS_INCLUDE_DIR}/${entry} SYMBOLIC)
endforeach()

# Writes the package files of one package into the redirect folder.
# (The redirect folder is searched by the lowercase name only.)
function(dorazo_windows_package name version body)
  string(TOLOWER ${name} file_name)
  file(WRITE ${DORAZO_WINDOWS_PACKAGE_DIR}/${file_name}-config.cmake "${body}")
  file(WRITE ${DORAZO_WINDOWS_PACKAGE_DIR}/${file_name}-config-version.cmake
       "set(PACKAGE_VERSION \"${version}\")\n"
       "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
       "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
       "else()\n"
       "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
       "endif()\n")
endfunction()

set(_include "${DORAZO_WINDOWS_INCLUDE_DIR}")
dorazo_windows_package(nlohmann_json 3.11.2 "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${_include}\")
endif()
")
dorazo_windows_package(CLI11 2.1.2 "
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${_include}\")
endif()
")
dorazo_windows_package(fmt 9.1.0 "
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_include}\"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
endif()
")
# Log file names are wide on Windows, so a configuration folder with any
# character in its name can hold the log (the sink takes the path's native form).
add_library(dorazo_spdlog STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/spdlog.cpp)
target_include_directories(dorazo_spdlog SYSTEM PUBLIC ${DORAZO_WINDOWS_INCLUDE_DIR})
target_compile_definitions(dorazo_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL SPDLOG_WCHAR_FILENAMES
                                                FMT_HEADER_ONLY)
dorazo_windows_package(spdlog 1.10.0 "
if(NOT TARGET spdlog::spdlog)
  add_library(spdlog::spdlog ALIAS dorazo_spdlog)
endif()
")
# The targets GTest::gtest and GTest::gtest_main come from the source build below.
dorazo_windows_package(GTest 1.12.1 "")

if(DORAZO_BUILD_GUI)
  set(DORAZO_PUGIXML_SOURCE_DIR ${PROJECT_BINARY_DIR}/_deps/pugixml CACHE PATH
      "Unpacked source of Debian's pugixml package; scripts/test-windows fetches it")
  if(NOT EXISTS ${DORAZO_PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
    message(FATAL_ERROR "No pugixml source in ${DORAZO_PUGIXML_SOURCE_DIR}. scripts/test-windows unpacks "
                        "Debian's pugixml source package there; or point DORAZO_PUGIXML_SOURCE_DIR at one.")
  endif()
  add_library(dorazo_pugixml STATIC ${DORAZO_PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
  target_include_directories(dorazo_pugixml SYSTEM PUBLIC ${DORAZO_PUGIXML_SOURCE_DIR}/src)
  dorazo_windows_package(pugixml 1.13 "
if(NOT TARGET pugixml::pugixml)
  add_library(pugixml::pugixml ALIAS dorazo_pugixml)
endif()
")
endif()

if(DORAZO_BUILD_TESTS)
  if(NOT EXISTS ${DORAZO_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest source at ${DORAZO_GOOGLETEST_SOURCE_DIR}: install the Debian package googletest")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${DORAZO_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  if(NOT EXISTS ${DORAZO_HTTPLIB_SOURCE_DIR}/httplib.h)
    message(FATAL_ERROR "No full httplib.h in ${DORAZO_HTTPLIB_SOURCE_DIR}. scripts/test-windows unpacks "
                        "Debian's cpp-httplib source package there; or point DORAZO_HTTPLIB_SOURCE_DIR at one.")
  endif()
  # The split of upstream's split.py: the part between the two border lines is
  # the implementation (without its "inline "), the rest the header.
  set(border "// ----------------------------------------------------------------------------\n")
  file(READ ${DORAZO_HTTPLIB_SOURCE_DIR}/httplib.h full)
  string(FIND "${full}" "${border}" first)
  string(FIND "${full}" "${border}" last REVERSE)
  string(LENGTH "${border}" border_length)
  if(first LESS 0 OR last LESS_EQUAL first)
    message(FATAL_ERROR "${DORAZO_HTTPLIB_SOURCE_DIR}/httplib.h has no implementation part to split off")
  endif()
  math(EXPR implementation_start "${first} + ${border_length}")
  math(EXPR implementation_length "${last} - ${implementation_start}")
  math(EXPR tail_start "${last} + ${border_length}")
  string(SUBSTRING "${full}" 0 ${first} head)
  string(SUBSTRING "${full}" ${tail_start} -1 tail)
  string(SUBSTRING "${full}" ${implementation_start} ${implementation_length} implementation)
  string(REPLACE "inline " "" implementation "${implementation}")
  set(split_dir ${PROJECT_BINARY_DIR}/windows-httplib)
  # Rewritten only when different, so a new configure compiles nothing again.
  file(WRITE ${split_dir}/httplib.h.new "${head}${tail}")
  file(WRITE ${split_dir}/httplib.cc.new
       "#include \"httplib.h\"\nnamespace httplib {\n${implementation}} // namespace httplib\n")
  foreach(name httplib.h httplib.cc)
    file(COPY_FILE ${split_dir}/${name}.new ${split_dir}/${name} ONLY_IF_DIFFERENT)
    file(REMOVE ${split_dir}/${name}.new)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DORAZO_HTTPLIB_SOURCE_DIR}/httplib.h)

  add_library(dorazo_httplib STATIC ${split_dir}/httplib.cc)
  add_library(dorazo::httplib ALIAS dorazo_httplib)
  target_include_directories(dorazo_httplib SYSTEM PUBLIC ${split_dir})
  target_link_libraries(dorazo_httplib PUBLIC ws2_32)
endif()

# The test binaries are Windows programs: list their tests when ctest runs
# (through Wine), never as a build step. scripts/test-windows runs them directly.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

