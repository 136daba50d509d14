#!/bin/bash
# The bash completion of gridwright-sprites: found by bash-completion where the build installs it,
# and completing options, --format's names (each once, after commas) and paths. Run by ctest as:
#   completion.sh <build folder> <work folder>
set -euo pipefail
build=$1 work=$2
rm -rf "$work"
cmake --install "$build" --component runtime --prefix "$work/prefix" >/dev/null

# bash-completion loads a command's completion from XDG_DATA_DIRS when it is first completed.
XDG_DATA_DIRS="$work/prefix/share" bash -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader gridwright-sprites
  complete -p gridwright-sprites' | grep -q -- "-F _gridwright_sprites gridwright-sprites" ||
  { echo "bash-completion did not load it from $work/prefix/share"; exit 1; }

offers() {  # the words offered for the command line "$@" (the last word being completed)
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _gridwright_sprites; echo "${COMPREPLY[*]}"' _ \
    "$work/prefix/share/bash-completion/completions/gridwright-sprites" gridwright-sprites "$@"
}
expect() {  # expect WANT ARGS...
  local want=$1 got
  shift
  got=$(offers "$@")
  [ "$got" = "$want" ] || { echo "completing [$*]: offered [$got], not [$want]"; exit 1; }
}
expect "vtt hls dash bif" --format ""
expect "vtt,hls vtt,dash vtt,bif" --format "vtt,"
expect "bif,hls" --format "bif,h"
expect "--watch" --wa
expect "--size --shard --settle" --s
mkdir -p "$work/videos/season 1"
touch "$work/videos/a.mp4"
expect "$work/videos/a.mp4 $work/videos/season 1" "$work/videos/"
expect "$work/videos/season 1" -o "$work/videos/s"
echo "bash completion loaded by bash-completion, and it completes as it should"
