#!/usr/bin/env bash
# gridwright-sprites --exact against the ffmpeg command that media servers' exact thumbnails come
# down to (every frame decoded): bench/README.md, "The exact moment". Fixtures, made once into
# bench/fixtures/exact:
#   h264  20 min of 1280x720 H.264 in MP4, B pyramid, a keyframe every 7 s
#   h265  1 min of 1920x1080 H.265 in MP4 (x265 defaults), B pyramid, a keyframe every 7 s
#   av1   3 min of 1920x1080 AV1 in MP4 (libsvtav1 preset 10), a keyframe every 7 s
# For each, RUNS rounds (default 3), alternated: the tool --exact --interval 10, the tool in
# keyframe mode, and `ffmpeg -i IN -vf fps=1/10,scale=160:-2,tile=10x10 -q:v 5` with its default
# threads; then bytes read and frames decoded from the tool's --json, and every cell of the exact
# sheets against ffmpeg's decode of the frame at its time and of the frames either side of it.
# Run by hand: bash bench/exact.sh [RUNS] [FIXTURE...]   (RUNS 0: the pictures alone)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift || true
fixtures=("${@:-h264 h265 av1}")
read -r -a fixtures <<<"${fixtures[*]}"
cmake --build build --target gridwright gridwright-sprites >/dev/null
tool=build/tools/sprites/gridwright-sprites
fx=bench/fixtures/exact
mkdir -p "$fx"
ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
src() { echo "testsrc2=s=$1:r=25,noise=alls=6:allf=t"; }
[ -s "$fx/h264.mp4" ] || ff -f lavfi -i "$(src 1280x720)" -t 1200 -pix_fmt yuv420p -c:v libx264 \
  -preset veryfast -bf 3 -b-pyramid normal -g 175 -keyint_min 175 -sc_threshold 0 "$fx/h264.mp4"
[ -s "$fx/h265.mp4" ] || ff -f lavfi -i "$(src 1920x1080)" -t 60 -pix_fmt yuv420p -c:v libx265 \
  -x265-params log-level=error:keyint=175:min-keyint=175:scenecut=0 -tag:v hvc1 "$fx/h265.mp4"
[ -s "$fx/av1.mp4" ] || SVT_LOG=1 ff -f lavfi -i "$(src 1920x1080)" -t 180 -pix_fmt yuv420p \
  -c:v libsvtav1 -preset 10 -g 175 "$fx/av1.mp4"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
exact() { "$tool" "$1" -o "$work/exact" --exact --interval 10 --grid 10x10 -q --force --json; }
keyframes() { "$tool" "$1" -o "$work/keyframes" --interval 10 --grid 10x10 -q --force --json; }
peer() { ff -i "$1" -vf fps=1/10,scale=160:-2,tile=10x10 -q:v 5 "$work/peer-%03d.jpg"; }
# The PSNR of two pictures, by the ffmpeg command.
psnr() {
  ffmpeg -hide_banner -nostdin -i "$1" -i "$2" -lavfi psnr -f null - 2>&1 |
    sed -n 's/.*average:\([0-9.inf]*\).*/\1/p'
}

for name in "${fixtures[@]}"; do
  in="$fx/$name.mp4"
  : >"$work/exact.t"; : >"$work/keyframes.t"; : >"$work/peer.t"
  for r in $(seq "$runs"); do
    seconds exact "$in" >>"$work/exact.t"
    seconds keyframes "$in" >>"$work/keyframes.t"
    seconds peer "$in" >>"$work/peer.t"
  done
  if ((runs > 0)); then
    e=$(median <"$work/exact.t"); k=$(median <"$work/keyframes.t"); p=$(median <"$work/peer.t")
    echo "$name: exact $e s, keyframes $k s, ffmpeg $p s: ffmpeg/exact $(echo "scale=2; $p / $e" | bc)x"
  fi
  json=$(exact "$in")
  size=$(stat -c %s "$in")
  read -r bytes decoded inFile lag < <(echo "$json" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
print(d["bytesRead"], d["frames"]["decoded"], d["frames"]["inFile"], d["lag"]["max"])')
  klag=$(keyframes "$in" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
print("%.1f s mean, %.1f s most" % (d["lag"]["mean"], d["lag"]["max"]))')
  echo "$name: read $bytes of $size bytes, decoded $decoded of $inFile frames; lag exact $lag s, keyframes $klag"
  # Every cell against the frame at its time and its neighbours, by PSNR.
  vtt="$work/exact/thumbnails.vtt"
  exactExact=0; cells=0
  while read -r start _ _ cue; do
    t=$(echo "$start" | awk -F: '{print $1 * 3600 + $2 * 60 + $3}')
    sheet=${cue%%#*}; box=${cue#*=}; IFS=, read -r x y w h <<<"$box"
    ff -i "$work/exact/$sheet" -vf "crop=$w:$h:$x:$y" "$work/cell.png"
    best=""; bestP=-1
    for d in -0.04 0 0.04; do
      at=$(awk "BEGIN { print $t + $d }")
      awk "BEGIN { exit !($at < 0) }" && continue
      ff -ss "$at" -i "$in" -frames:v 1 -vf "scale=$w:$h:flags=area" "$work/ref.png"
      p=$(psnr "$work/cell.png" "$work/ref.png")
      if awk "BEGIN { exit !(\"$p\" == \"inf\" || $p > $bestP) }"; then bestP=$p; best=$d; fi
    done
    cells=$((cells + 1))
    [ "$best" = 0 ] && exactExact=$((exactExact + 1))
  done < <(awk '/-->/ {start = $1; getline; print start, "-", "-", $0}' "$vtt")
  echo "$name: $exactExact of $cells cells most like ffmpeg's frame at their time"
done
