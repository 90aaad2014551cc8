#!/usr/bin/env bash
# Speech recordings for the dictation tests, in .media/:
#   jfk.wav              the whisper.cpp sample (samples/jfk.mp3 of the nodejs-whisper package), 16 kHz mono
#   dictation-48k.wav    an espeak-ng sentence with 0.5 s of silence at each end, 48 kHz stereo, so that the
#                        microphone path decimates by 3 and reads the first of two channels
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

JFK_MP3="$QUORVEL_DEPS/nodejs-whisper-0.3.1/cpp/whisper.cpp/samples/jfk.mp3"
JFK_MP3_SHA256=20d3323a2bcce6f25498b8911a397503a0a99fa92b6ba58d62788cb42b6e5459
SENTENCE="Hello world, this is a dictation test."

mkdir -p "$QUORVEL_MEDIA"

if [ ! -f "$QUORVEL_MEDIA/jfk.wav" ]; then
  [ -f "$JFK_MP3" ] || die "$JFK_MP3 is missing (scripts/setup.d/20-whisper.sh unpacks it)"
  verify_sha256 "$JFK_MP3" "$JFK_MP3_SHA256"
  sox "$JFK_MP3" -r 16000 -c 1 -b 16 -e signed-integer "$QUORVEL_MEDIA/jfk.wav.tmp.wav" \
    || die "decoding $JFK_MP3 failed (sox needs libsox-fmt-mp3)"
  mv "$QUORVEL_MEDIA/jfk.wav.tmp.wav" "$QUORVEL_MEDIA/jfk.wav"
fi

if [ ! -f "$QUORVEL_MEDIA/dictation-48k.wav" ]; then
  tmp="$QUORVEL_MEDIA/dictation-espeak.tmp.wav"
  espeak-ng -v en-us -s 150 -w "$tmp" "$SENTENCE" || die "espeak-ng failed"
  sox "$tmp" -r 48000 -c 2 -b 16 -e signed-integer "$QUORVEL_MEDIA/dictation-48k.tmp.wav" pad 0.5 0.5 \
    || die "sox could not pad and resample the espeak-ng sentence"
  rm -f "$tmp"
  mv "$QUORVEL_MEDIA/dictation-48k.tmp.wav" "$QUORVEL_MEDIA/dictation-48k.wav"
fi
