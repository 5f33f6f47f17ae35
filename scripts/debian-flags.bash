# Sourced by the build scripts: Debian's own compiler and linker flags, as a
# package built by debhelper gets them (dpkg-buildflags, hardening=+all):
# fortified functions (_FORTIFY_SOURCE, with -O2), the stack protector, relro
# and bind-now. The tests' build and the package's use the same flags, so the
# tests run what the package ships and ccache serves the package's build from
# the tests' (and the keyed build's from both).
#   debian_flag_options   the CMake options that set them (build type "None":
#                         the flags are dpkg-buildflags' alone)
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
debian_flag_options=(
  -DCMAKE_BUILD_TYPE=None
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
)
