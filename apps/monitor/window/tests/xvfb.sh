#!/usr/bin/env bash
# xvfb.sh start|stop DIR: one X server for the window tests. Xvfb picks a free display itself
# (-displayfd), so runs beside other test runs never share one; DIR/display holds its number.
set -euo pipefail
dir=$2
case $1 in
  start)
    mkdir -p "$dir"
    "$0" stop "$dir" || true
    rm -f "$dir/display"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -screen 1 1280x800x24 -nolisten tcp 3>"$dir/display.tmp" >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
      if [[ -s $dir/display.tmp ]]; then
        mv "$dir/display.tmp" "$dir/display"
        exit 0
      fi
      sleep 0.1
    done
    echo "xvfb.sh: Xvfb gave no display number" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
    ;;
  stop)
    if [[ -f $dir/pid ]]; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
      rm -f "$dir/pid" "$dir/display"
    fi
    ;;
esac
