# Sourced by the build scripts: when ccache is installed, every compiler call
# goes through it, so a clone builds what an earlier clone already built from
# the cache (kept outside the checkout, in ~/.cache/ccache) instead of again.
# Paths under the checkout are hashed relative to it and the working folder is
# left out, so clones in other folders share the cache.
#   ccache_options   the CMake options that turn it on (none without ccache)
ccache_options=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  ccache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
