# Sourced by the build scripts, after they set $root: `launcher` holds the CMake options that put
# ccache in front of the compilers when ccache is present, so that rebuilds, a CI run and other
# checkouts of the same sources compile little.
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Paths inside the checkout hash alike, so that another checkout of the same sources hits.
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
    # Builds with debug information (sanitizers, fuzzing) would otherwise hash the checkout's
    # folder as well and never hit from another checkout; the price is that a cached object
    # names the first checkout as its compile folder, which no report depends on.
    export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
fi
