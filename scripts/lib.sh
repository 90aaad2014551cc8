# Shared shell helpers for the project's scripts. Source it; do not run it.
QUORVEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUORVEL_BUILD="${QUORVEL_BUILD:-$QUORVEL_ROOT/build}"
QUORVEL_DEPS="$QUORVEL_ROOT/.deps"
QUORVEL_MEDIA="$QUORVEL_ROOT/.media"
QUORVEL_CMAKE_ARGS=()

say() { printf '[setup] %s\n' "$*"; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "root rights are needed to run: $*"; fi
}

# verify_sha256 FILE HASH: stops with a message naming the file when its checksum differs.
verify_sha256() {
  local actual
  actual=$(sha256sum "$1" | cut -d' ' -f1)
  [ "$actual" = "$2" ] || die "checksum mismatch for $1: expected $2, got $actual"
}

# The Debian mirror this machine's own apt sources use (deb822 or one-line format).
debian_mirror() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  {
    awk -v suite="$codename" '
      FNR == 1 && NR > 1 { if (uri != "" && ok) { print uri; exit } uri = ""; ok = 0 }
      /^[[:space:]]*$/ { if (uri != "" && ok) { print uri; exit } uri = ""; ok = 0; next }
      /^URIs:/   { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
      END { if (uri != "" && ok) print uri }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed -e 's/#.*//' -e 's/\[[^]]*\]//' |
      awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2 }' || true
  } | head -n 1 || true
}

# start_xvfb: starts a private X server (-noreset keeps pointer and keymap state between clients) and
# exports DISPLAY. The server picks a free display itself and names it once it accepts clients (-displayfd),
# so two runs started together cannot take the same one. stop_xvfb ends it.
start_xvfb() {
  local dir n=
  dir=$(mktemp -d)
  mkfifo "$dir/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  QUORVEL_XVFB_PID=$!
  # Ends with the server's line, or at end of file when the server exits without one.
  IFS= read -r -t 60 n <"$dir/display" || true
  rm -rf "$dir"
  [[ "$n" =~ ^[0-9]+$ ]] || { stop_xvfb; die "Xvfb did not start (no display number within 60 s)"; }
  export DISPLAY=":$n"
}

stop_xvfb() {
  if [ -n "${QUORVEL_XVFB_PID:-}" ]; then
    kill "$QUORVEL_XVFB_PID" 2>/dev/null || true
    wait "$QUORVEL_XVFB_PID" 2>/dev/null || true
    QUORVEL_XVFB_PID=
  fi
}

# configure_and_build: configures $QUORVEL_BUILD once (with the extra QUORVEL_CMAKE_ARGS, if any) and builds it.
configure_and_build() {
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if [ ! -f "$QUORVEL_BUILD/CMakeCache.txt" ]; then
    cmake -S "$QUORVEL_ROOT" -B "$QUORVEL_BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "${QUORVEL_CMAKE_ARGS[@]}" >/dev/null
  elif [ ${#QUORVEL_CMAKE_ARGS[@]} -gt 0 ]; then
    cmake "${QUORVEL_CMAKE_ARGS[@]}" "$QUORVEL_BUILD" >/dev/null
  fi
  cmake --build "$QUORVEL_BUILD" -j "$(nproc)"
}

# export_sanitizer_options address|thread: run-time settings for a sanitizer build. Every report fails the
# program that made it; the suppression files name the third-party reports that are not ours to fix.
export_sanitizer_options() {
  local supp="$QUORVEL_ROOT/tests/sanitizers"
  # OpenCV tries its gphoto2 backend on a file no other backend reads; the USB driver that backend loads
  # leaks, races and is unloaded, leaving no library name to suppress it by. No test uses a gphoto2 camera.
  export OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0
  case "$1" in
    address)
      export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1"
      export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
      ;;
    thread)
      # QProcess starts the helper programs of the end-to-end tests from a program with threads; the child
      # only execs, so the fork is safe.
      export TSAN_OPTIONS="suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1:die_after_fork=0"
      ;;
  esac
}
