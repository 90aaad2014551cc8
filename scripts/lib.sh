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

# start_xvfb: starts a private X server (-noreset keeps pointer and keymap state between clients) and
# exports DISPLAY. stop_xvfb ends it.
start_xvfb() {
  local n=${QUORVEL_XVFB_DISPLAY:-91}
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  QUORVEL_XVFB_PID=$!
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.05
  done
  [ -e "/tmp/.X11-unix/X$n" ] || die "Xvfb did not start on :$n"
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
