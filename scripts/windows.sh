#!/bin/sh
# The Windows x64 build, cross-compiled here and tested under wine64.
#   scripts/windows.sh deps    cross-builds the libraries from Debian's own source packages into
#                              $QUILLMARK_WIN_CACHE (default ~/.cache/quillmark/mingw64), keyed by
#                              their versions and reused when present
#   scripts/windows.sh build   configures and builds build-win64/ with cmake/mingw64.cmake
#   scripts/windows.sh test    runs the Windows tests under wine64 (private prefix in build-win64/)
#   scripts/windows.sh all     the three in turn
# Every step runs under a time limit; a failure names the step and where its log is.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
HOST=x86_64-w64-mingw32
CACHE=${QUILLMARK_WIN_CACHE:-$HOME/.cache/quillmark/mingw64}
BUILD=${QUILLMARK_WIN_BUILD:-$ROOT/build-win64}
JOBS=${QUILLMARK_WIN_JOBS:-2}
# Bumped whenever a recipe below changes, so an old cache is not taken for a new one.
RECIPE=1
# Debian source packages, in build order.
SOURCES="gmp nettle libtasn1-6 gnutls28 libmicrohttpd re2 fmtlib"

say() { printf 'windows.sh: %s\n' "$*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

# run STEP SECONDS LOG COMMAND...: runs a command with its output in LOG, under a time limit.
run() {
  step=$1 limit=$2 log=$3
  shift 3
  rc=0
  timeout -k 10 "$limit" "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 124 ] && why="timed out after ${limit}s" || why="exit status $rc"
    say "last lines of $log:"
    tail -n 25 "$log" >&2
    fail "$step ($why); full log: $log"
  fi
}

# ---- deps ----------------------------------------------------------------------------------

APT_DIR=$CACHE/apt
# A private deb-src view of the machine's own archives: nothing machine-wide is changed.
# (Word-split on purpose: the cache path must not hold white space.)
APT_OPTS="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$APT_DIR/parts
  -o Dir::State::Lists=$APT_DIR/lists -o Dir::Cache=$APT_DIR/cache"

apt_setup() {
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/parts" "$APT_DIR/cache/archives/partial"
  rm -f "$APT_DIR/parts/"*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$APT_DIR/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
  done >"$APT_DIR/parts/machine.list"
  # The index is fetched once; afterwards the versions it names key the cache, offline.
  if ! ls "$APT_DIR/lists/"*Sources* >/dev/null 2>&1; then
    run "deps: apt-get update (private deb-src lists)" 300 "$CACHE/apt-update.log" \
      apt-get -q $APT_OPTS -o APT::Sandbox::User="$(id -un)" update
  fi
}

# Newest version of a source package in the private index.
src_version() {
  apt-cache $APT_OPTS showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# Source tree of a package, fetched and unpacked (Debian patches applied) once.
fetch_source() {
  pkg=$1 ver=$2
  dir=$CACHE/src/${pkg}_${ver#*:}
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && run "deps: apt-get source $pkg=$ver" 300 "$dir.log" \
      apt-get -q $APT_OPTS -o APT::Sandbox::User="$(id -un)" source --only-source "$pkg=$ver")
    tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$tree" ] || fail "deps: apt-get source $pkg gave no source tree"
    ln -sfn "$tree" "$dir/tree"
    touch "$dir/.unpacked"
  fi
  echo "$dir/tree"
}

# Cross environment for autotools builds; pkg-config sees only the cache's prefix.
cross_env() {
  export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH=""
  export CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
  export CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0"
  export CC=$HOST-gcc-posix CXX=$HOST-g++-posix
}

# build_autotools PKG SRC CONFIGURE-ARGS...: out-of-tree configure, make, make install; with
# MAKE_DIRS set, only in those sub-folders (the library without its tools, tests and manuals).
build_autotools() {
  pkg=$1 src=$2
  shift 2
  b=$CACHE/work/$pkg
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && cross_env &&
    run "deps: configure $pkg" 600 "$b/configure.log" \
      "$src/configure" --host=$HOST --prefix="$PREFIX" "$@" &&
    for dir in ${MAKE_DIRS:-.}; do
      run "deps: make $pkg ($dir)" 1800 "$b/make.log" make -C "$dir" -j"$JOBS" || exit 1
    done &&
    for dir in ${MAKE_DIRS:-.}; do
      run "deps: make install $pkg ($dir)" 300 "$b/install.log" make -C "$dir" install || exit 1
    done)
}

# build_cmake PKG SRC CMAKE-ARGS...: a CMake project with the cross toolchain.
build_cmake() {
  pkg=$1 src=$2
  shift 2
  b=$CACHE/work/$pkg
  rm -rf "$b" && mkdir -p "$b"
  run "deps: configure $pkg" 300 "$b/configure.log" \
    cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@"
  run "deps: build $pkg" 900 "$b/make.log" cmake --build "$b" -j "$JOBS"
  run "deps: install $pkg" 300 "$b/install.log" cmake --install "$b"
}

build_one() {
  pkg=$1 src=$2
  case $pkg in
    gmp)
      # Debian's tarball lacks doc/, which configure still lists: an empty stand-in. Static
      # only: nettle's and GnuTLS's DLLs take it in whole.
      if [ ! -f "$src/doc/Makefile.in" ]; then
        mkdir -p "$src/doc"
        printf 'all install install-data install-exec uninstall check installcheck clean distclean mostlyclean maintainer-clean info dvi pdf html ps:\n\t@:\n' \
          >"$src/doc/Makefile.in"
      fi
      build_autotools gmp "$src" --enable-static --disable-shared --disable-cxx \
        --disable-maintainer-mode ;;
    nettle)
      build_autotools nettle "$src" --disable-documentation --disable-openssl \
        --enable-shared --disable-static ;;
    libtasn1-6)
      MAKE_DIRS=lib build_autotools libtasn1 "$src" --disable-doc --disable-gtk-doc --enable-shared \
        --disable-static --disable-valgrind-tests ;;
    gnutls28)
      # Debian's patches touch the build files: regenerate them as Debian's own rules do.
      if [ ! -f "$src/.quillmark-autoreconf" ]; then
        (cd "$src" && grep -rl gettext-0.20 m4/ | xargs -r rm -f &&
          GTKDOCIZE="echo skipping gtkdocize" run "deps: autoreconf gnutls" 600 \
            "$CACHE/work/gnutls-autoreconf.log" autoreconf -fi)
        touch "$src/.quillmark-autoreconf"
      fi
      # libtool refuses the static GMP in a DLL unless told the check passes.
      lt_cv_deplibs_check_method=pass_all MAKE_DIRS="gl lib" build_autotools gnutls "$src" \
        --enable-shared --disable-static --without-p11-kit --disable-doc --disable-manpages \
        --disable-gtk-doc --disable-tools --disable-tests --disable-cxx --disable-guile \
        --disable-libdane --disable-nls --without-idn --with-included-unistring \
        --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd \
        --disable-maintainer-mode --disable-full-test-suite ;;
    libmicrohttpd)
      # Its configure takes the POSIX threads of this MinGW, so winpthread's DLL goes along.
      build_autotools libmicrohttpd "$src" --enable-https --with-gnutls="$PREFIX" \
        --with-threads=posix --enable-shared --disable-static --disable-doc \
        --disable-examples --disable-curl --disable-nls --disable-maintainer-mode ;;
    re2)
      # Debian's tarball drops the generated tables; made again from the unicode-data package,
      # as Debian's own build does (REBUILD_TABLES).
      (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
        python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
        python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) ||
        fail "deps: re2 tables (needs the unicode-data package)"
      build_cmake re2 "$src" -DRE2_BUILD_TESTING=OFF
      # The library's own pkg-config file, as the Linux build finds RE2 through it.
      mkdir -p "$PREFIX/lib/pkgconfig"
      cat >"$PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$PREFIX
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: 0.0.0
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF
      ;;
    fmtlib)
      build_cmake fmt "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF ;;
    googletest)
      build_cmake googletest "$src" -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF ;;
    jsmn)
      # Header-only; the same header the Linux build includes.
      mkdir -p "$PREFIX/include" && cp "$src" "$PREFIX/include/jsmn.h" ;;
  esac
}

deps() {
  command -v $HOST-g++-posix >/dev/null || fail "deps: $HOST-g++-posix missing (scripts/install-deps.sh)"
  mkdir -p "$CACHE/src" "$CACHE/work"
  apt_setup
  key="recipe $RECIPE; $($HOST-g++-posix -dumpfullversion)"
  versions=""
  for pkg in $SOURCES; do
    v=$(src_version "$pkg")
    [ -n "$v" ] || fail "deps: no source package $pkg in the private deb-src index"
    versions="$versions $pkg=$v"
  done
  gtest_ver=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)
  jsmn_ver=$(dpkg-query -W -f='${Version}' libjsmn-dev 2>/dev/null || echo none)
  key="$key;$versions googletest=$gtest_ver jsmn=$jsmn_ver"
  hash=$(printf '%s' "$key" | sha256sum | cut -c1-16)
  PREFIX=$CACHE/root-$hash
  if [ -f "$PREFIX/.complete" ]; then
    say "deps: reusing $PREFIX"
  else
    say "deps: building into $PREFIX ($key)"
    mkdir -p "$PREFIX"
    printf '%s\n' "$key" >"$PREFIX/.key"
    for pv in $versions; do
      # (sh has no local variables: the builders below use names of their own.)
      source_pkg=${pv%%=*} source_ver=${pv#*=}
      [ -f "$PREFIX/.done-$source_pkg" ] && continue
      start=$(date +%s)
      tree=$(fetch_source "$source_pkg" "$source_ver")
      build_one "$source_pkg" "$tree"
      touch "$PREFIX/.done-$source_pkg"
      say "deps: $source_pkg $source_ver done in $(($(date +%s) - start)) s"
    done
    [ -f "$PREFIX/.done-googletest" ] || {
      build_one googletest /usr/src/googletest && touch "$PREFIX/.done-googletest"; }
    build_one jsmn /usr/include/jsmn.h
    # The MinGW runtime DLLs the cross-built libraries import.
    for dll in libwinpthread-1.dll libgcc_s_seh-1.dll; do
      found=$($HOST-gcc-posix -print-file-name=$dll)
      [ -f "$found" ] || fail "deps: $dll not found beside $HOST-gcc-posix"
      cp "$found" "$PREFIX/bin/"
    done
    touch "$PREFIX/.complete"
  fi
  ln -sfn "$PREFIX" "$CACHE/current"
}

# ---- build -----------------------------------------------------------------------------------

build() {
  [ -f "$CACHE/current/.complete" ] || fail "build: no libraries in $CACHE (run: scripts/windows.sh deps)"
  launcher=""
  command -v ccache >/dev/null && launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  mkdir -p "$BUILD"
  # shellcheck disable=SC2086
  run "build: cmake configure" 300 "$BUILD/configure.log" \
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw64.cmake" \
    -DQUILLMARK_WIN_PREFIX="$(readlink -f "$CACHE/current")" -DQUILLMARK_BENCH=OFF $launcher
  run "build: compile" 1800 "$BUILD/build.log" cmake --build "$BUILD" -j "$JOBS"
}

# ---- test ------------------------------------------------------------------------------------

WINE_STARTED=""
wine_stop() {
  if [ -n "$WINE_STARTED" ]; then
    timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true
    timeout 30 wineserver -w >/dev/null 2>&1 </dev/null || true
    WINE_STARTED=""
  fi
}

test_() {
  [ -f "$BUILD/CTestTestfile.cmake" ] || fail "test: $BUILD is not built (run: scripts/windows.sh build)"
  command -v wine >/dev/null && command -v wineserver >/dev/null ||
    fail "test: wine missing (scripts/install-deps.sh installs wine64)"
  export WINEPREFIX="$BUILD/wineprefix" WINEARCH=win64 WINEDEBUG=-all
  # No Mono or Gecko installer prompts in a new prefix; and a crashed program ends (after its own
  # dump) instead of waiting minutes in wine's debugger.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  trap wine_stop EXIT
  trap 'exit 1' INT TERM
  if [ ! -f "$WINEPREFIX/.quillmark-ready" ]; then
    rm -rf "$WINEPREFIX"
    run "test: wineboot (new prefix $WINEPREFIX)" 300 "$BUILD/wineboot.log" wineboot -i
    # Windows without an X display: wine's null display driver still makes top-level windows,
    # which the instruction channel and the window tests need.
    run "test: wine display driver" 120 "$BUILD/wineboot.log" \
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    run "test: wine prefix saved" 120 "$BUILD/wineboot.log" wineserver -w
    touch "$WINEPREFIX/.quillmark-ready"
  fi
  # wine's server, started here with its output away from ctest's pipes: one started by the
  # first test would inherit them and keep ctest waiting for its end.
  timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true
  timeout 30 wineserver -p >/dev/null 2>&1 </dev/null || fail "test: wineserver -p did not start"
  WINE_STARTED=1
  warm=$BUILD/tests/quillmark_wine_probe.exe
  out=$(timeout 120 wine "$warm" 2>/dev/null </dev/null | tr -d "\r") || fail "test: wine could not run $warm"
  [ "$out" = "wine ok" ] || fail "test: wine cannot run a 64-bit program (it printed '$out')"
  rc=0
  timeout -k 10 1800 ctest --test-dir "$BUILD" -V --timeout 600 \
    >"$BUILD/ctest.log" 2>&1 </dev/null || rc=$?
  # What wine could not run, with the reason each test gives.
  grep -E "\[  SKIPPED \] [A-Za-z]|\.\.\. skipped" "$BUILD/ctest.log" | sed 's/^[0-9]*: /skipped: /' >&2 || true
  sed -n '/tests passed\|tests failed/,$p' "$BUILD/ctest.log" >&2
  if [ "$rc" -ne 0 ]; then
    grep -E '\*\*\*|Failed|Timeout' "$BUILD/ctest.log" | tail -n 20 >&2
    fail "test: ctest under wine (exit status $rc); full log: $BUILD/ctest.log"
  fi
  wine_stop
}

case ${1:-} in
  deps) deps ;;
  build) build ;;
  test) test_ ;;
  all) deps; build; test_ ;;
  *) say "usage: scripts/windows.sh deps|build|test|all"; exit 2 ;;
esac
