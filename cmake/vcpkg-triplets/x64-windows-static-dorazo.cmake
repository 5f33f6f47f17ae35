# vcpkg's triplet for the MSVC build (the msvc preset): static libraries and a
# static runtime, one executable like the mingw-w64 build, and spdlog with wide
# file names, so the log opens in a configuration folder of any name.
set(VCPKG_TARGET_ARCHITECTURE x64)
set(VCPKG_CRT_LINKAGE static)
set(VCPKG_LIBRARY_LINKAGE static)
if(PORT STREQUAL "spdlog")
  set(SPDLOG_WCHAR_FILENAMES ON)
endif()
