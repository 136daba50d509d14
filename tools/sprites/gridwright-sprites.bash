# bash completion for gridwright-sprites: its options, the values of those that take a known set
# (--format takes a comma-separated list), and files and folders for inputs and paths.

_gridwright_sprites() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --format)
      # Each name once: complete the last one after the commas typed so far.
      local done="" name
      [[ $cur == *,* ]] && done=${cur%,*},
      local offered=()
      for name in vtt hls dash bif; do
        [[ ,$done == *,$name,* ]] || offered+=("$done$name")
      done
      COMPREPLY=($(compgen -W "${offered[*]}" -- "$cur"))
      return
      ;;
    -o | --output)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --hls-master | --dash-mpd | --daemon)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --interval | --count | --width | --size | --grid | --quality | --shard | --settle | \
      --rescan | --idle)
      return  # a number: nothing to offer
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "-o --output --format --hls-master --dash-mpd --interval --count
      --keyframes --exact --width --size --grid --quality --daemon --json -q --quiet --verbose
      --force --read-all --shard --watch --settle --rescan --idle -h --help --version" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _gridwright_sprites gridwright-sprites
