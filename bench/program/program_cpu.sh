#!/usr/bin/env bash
# The whole program's cost while it watches a face: build/QuorvelApp on a private Xvfb, with no microphone
# and a folder camera playing Megamind.avi's frames at 30 frames a second. After a warm-up it prints, over
# a fixed interval: the process's CPU use in % of one core (utime + stime from /proc/PID/stat), its thread
# count, its peak memory (VmHWM), the frames analysed per second (frames that reached the face landmarker,
# counted by a preloaded library), and the threads that used the CPU. Run by scripts/bench after a build.
#   QUORVEL_BENCH_SECONDS: length of the interval (default 12).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"

seconds=${QUORVEL_BENCH_SECONDS:-12}
app="$QUORVEL_BUILD/QuorvelApp"
counter_lib="$QUORVEL_BUILD/bin/liblandmarker_call_counter.so"
for f in "$app" "$counter_lib" "$QUORVEL_BUILD/bin/video_to_frames" "$QUORVEL_MEDIA/Megamind.avi"; do
  [ -e "$f" ] || die "missing $f (run scripts/setup and scripts/build)"
done

work=$(mktemp -d)
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then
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

start_xvfb
calls="$work/landmarker-calls"
env -u QT_QPA_PLATFORM LD_PRELOAD="$counter_lib" QUORVEL_LANDMARKER_CALLS="$calls" QUORVEL_CAMERA="$work/camera" \
QUORVEL_MICROPHONE=none "$app" >"$work/out.log" 2>"$work/err.log" &
app_pid=$!

read_calls() { [ -s "$calls" ] && od -An -t u8 -N 8 "$calls" | tr -d ' ' || echo 0; }
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }  # utime + stime
thread_ticks() {  # one line per thread: id, ticks, name
  for t in /proc/"$app_pid"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(cpu_ticks "$app_pid/task/${t##*/}" 2>/dev/null || echo 0)" \
      "$(cat "$t/comm" 2>/dev/null || echo '?')"
  done
}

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
    -v threads="$threads" -v peak="$peak" -v load="$load" -v cores="$(nproc)" 'BEGIN {
  s = t1 - t0
  printf "QuorvelApp, folder camera at 30 frames/s (Megamind.avi), no microphone, %.1f s\n", s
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
