#!/usr/bin/env bash
# The whole program's cost while it watches a face: build/QuorvelApp on a private Xvfb, with no microphone,
# watching Megamind.avi at 30 frames a second twice in one run: from a folder camera (QUORVEL_CAMERA), then
# through the real camera path (GStreamer's device monitor, videoconvert, appsink) from the tests' own
# GStreamer camera (YUY2 640x480, tests/camera), whose own cost is part of the figure. After a warm-up each
# prints, over a fixed interval: the process's CPU use in % of one core (utime + stime from /proc/PID/stat),
# its thread count, its peak memory (VmHWM), the frames analysed per second (frames that reached the face
# landmarker, counted by a preloaded library), and the threads that used the CPU. Then the test camera is
# unplugged and plugged back, and the time until frames are analysed again is printed. Run by scripts/bench
# after a build.
#   QUORVEL_BENCH_SECONDS: length of each interval (default 12).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"

seconds=${QUORVEL_BENCH_SECONDS:-12}
app="$QUORVEL_BUILD/QuorvelApp"
counter_lib="$QUORVEL_BUILD/bin/liblandmarker_call_counter.so"
test_camera="$QUORVEL_BUILD/test_camera"
for f in "$app" "$counter_lib" "$QUORVEL_BUILD/bin/video_to_frames" "$QUORVEL_BUILD/bin/make_camera_frames" \
         "$test_camera" "$QUORVEL_MEDIA/Megamind.avi"; do
  [ -e "$f" ] || die "missing $f (run scripts/setup and scripts/build)"
done

work=$(mktemp -d)
app_pid=
cleanup() {
  if [ -n "${app_pid:-}" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

# Enough copies of the 270 frames (9 s at 30 frames a second) to outlast the warm-up and the interval.
mkdir "$work/camera"
repeat=$(( (seconds + 20) / 9 + 1 ))
"$QUORVEL_BUILD/bin/video_to_frames" "$QUORVEL_MEDIA/Megamind.avi" "$work/camera" "$repeat" >/dev/null
# The same frames as a webcam sends them, played in a loop by the test camera.
mkdir "$work/yuy2"
"$QUORVEL_BUILD/bin/make_camera_frames" "$QUORVEL_MEDIA/Megamind.avi" "$work/yuy2" 100000 >/dev/null

start_xvfb

read_calls() { [ -s "$calls" ] && od -An -t u8 -N 8 "$calls" | tr -d ' ' || echo 0; }
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }  # utime + stime
thread_ticks() {  # one line per thread: id, ticks, name
  for t in /proc/"$app_pid"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(cpu_ticks "$app_pid/task/${t##*/}" 2>/dev/null || echo 0)" \
      "$(cat "$t/comm" 2>/dev/null || echo '?')"
  done
}

# measure LABEL VARIABLE=VALUE...: starts the program with those settings, warms it up, measures it and
# prints the figures; the program is left running (app_pid) for the caller to use and end.
measure() {
label=$1
shift
calls="$work/landmarker-calls-$RANDOM"
env -u QT_QPA_PLATFORM -u QUORVEL_CAMERA LD_PRELOAD="$counter_lib" QUORVEL_LANDMARKER_CALLS="$calls" \
QUORVEL_MICROPHONE=none "$@" "$app" >"$work/out.log" 2>"$work/err.log" &
app_pid=$!

# Warm-up: frames flowing, and the start-up transcription that warms Whisper up (on threads of its own)
# over, so that only the steady per-frame work is measured. At most 90 s on a loaded machine.
warmed_up() { grep -q '^\[Dictation\] Whisper warmed up' "$work/out.log"; }
for _ in $(seq 900); do
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/err.log" >&2; die "QuorvelApp ended early"; }
  [ "$(read_calls)" -ge 30 ] && warmed_up && break
  sleep 0.1
done
[ "$(read_calls)" -ge 30 ] || die "QuorvelApp analysed no frames within 90 s"
warmed_up || echo "  (no Whisper warm-up seen: measuring anyway)"

hz=$(getconf CLK_TCK)
t0=$(date +%s.%N); ticks0=$(cpu_ticks "$app_pid"); calls0=$(read_calls); thread_ticks >"$work/threads0"
sleep "$seconds"
t1=$(date +%s.%N); ticks1=$(cpu_ticks "$app_pid"); calls1=$(read_calls); thread_ticks >"$work/threads1"
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$app_pid/status")
peak=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$app_pid/status")
load=$(cut -d' ' -f1-3 /proc/loadavg)

awk -v t0="$t0" -v t1="$t1" -v k0="$ticks0" -v k1="$ticks1" -v c0="$calls0" -v c1="$calls1" -v hz="$hz" \
    -v threads="$threads" -v peak="$peak" -v load="$load" -v cores="$(nproc)" -v label="$label" 'BEGIN {
  s = t1 - t0
  printf "QuorvelApp, %s at 30 frames/s (Megamind.avi), no microphone, %.1f s\n", label, s
  printf "  CPU: %.1f%% of one core\n", 100 * (k1 - k0) / hz / s
  printf "  threads: %d\n", threads
  printf "  peak memory: %s MB\n", peak
  printf "  frames analysed: %.1f per second\n", (c1 - c0) / s
  printf "  machine load (1, 5, 15 min): %s on %d cores\n", load, cores
}'
echo "  threads that used the CPU (% of one core):"
awk -v t0="$t0" -v t1="$t1" -v hz="$hz" '
  NR == FNR { before[$1] = $2; next }
  {
    used = 100 * ($2 - before[$1]) / hz / (t1 - t0)
    name = $0; sub(/^[^ ]+ [^ ]+ /, "", name)
    if (used >= 0.5) printf "    %6.1f%%  %s (%s)\n", used, name, $1
  }
' "$work/threads0" "$work/threads1" | sort -rn
}

stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

measure "folder camera" QUORVEL_CAMERA="$work/camera"
stop_app

plugged="$work/test-camera-plugged-in"
touch "$plugged"
measure "test camera (GStreamer, YUY2 640x480)" GST_PLUGIN_PATH="$test_camera" GST_REGISTRY="$work/registry.bin" \
  QUORVEL_TEST_CAMERA_FRAMES="$work/yuy2" QUORVEL_TEST_CAMERA_CONTROL="$plugged"

# Unplugged, then plugged back once the program has noticed: how long until frames are analysed again.
now_ms() { date +%s%3N; }
rm "$plugged"
for _ in $(seq 200); do grep -q 'camera lost' "$work/err.log" && break; sleep 0.05; done
grep -q 'camera lost' "$work/err.log" || die "the unplugged test camera was not noticed within 10 s"
calls0=$(read_calls)
plugged_at=$(now_ms)
touch "$plugged"
for _ in $(seq 400); do [ "$(read_calls)" -gt "$calls0" ] && break; sleep 0.025; done
[ "$(read_calls)" -gt "$calls0" ] || die "no frame analysed within 10 s of plugging the test camera back"
echo "  plugged back: frames analysed again after $(( $(now_ms) - plugged_at )) ms"
stop_app
