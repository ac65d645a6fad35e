#!/usr/bin/env bash
# Picker benchmarks under a private Xvfb. Usage: run.sh BUILD_DIR
# Prints two tables: start-up to a mapped window (quillet against a bare
# gtkmm window, started the same way), and keystroke to finished redraw.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bench=$build/quillet/bench/picker
runs=${RUNS:-15}

work=$(mktemp -d /tmp/qpb.XXXXXX)
exec 3>"$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset +extension XTEST >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$work/displayfd")
export GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none NO_AT_BRIDGE=1 XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY
mkdir -p "$work/store/mail" && : >"$work/store/mail/work.gpg"
export PASSWORD_STORE_DIR=$work/store

echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo
stats() { sort -n | awk '{v[NR]=$1; s+=$1} END {printf "%.1f %.1f %.1f\n", v[int((NR+1)/2)], s/NR, v[NR]}'; }
# Alternate the two programs so that both see the same machine load.
: >"$work/bare"; : >"$work/quillet"
for _ in $(seq "$runs"); do
    "$bench/quillet_map_timer" 1 "Bare window" -- "$bench/quillet_bare_window" >>"$work/bare"
    "$bench/quillet_map_timer" 1 "Pass picker" -- "$build/quillet/quillet" --clipboard >>"$work/quillet"
done
read -r bare_median bare_mean bare_max < <(stats <"$work/bare")
read -r q_median q_mean q_max < <(stats <"$work/quillet")
echo "Start to mapped window under Xvfb ($runs runs each, ms)"
echo
echo "| program | median | mean | max |"
echo "|---|---|---|---|"
echo "| bare gtkmm window | $bare_median | $bare_mean | $bare_max |"
echo "| quillet picker | $q_median | $q_mean | $q_max |"
awk -v q="$q_median" -v b="$bare_median" 'BEGIN {printf "\nratio of medians: %.2f (goal <= 1.2)\n\n", q / b}'

echo "Keystroke to finished redraw (median of 5 rounds, ms; CPU = main-thread CPU time)"
echo
echo "| entries | keystroke | rows | handler wall | handler CPU | to painted wall | to painted CPU |"
echo "|---|---|---|---|---|---|---|"
for n in 1000 10000; do
    "$bench/quillet_redraw_bench" "$n"
done
