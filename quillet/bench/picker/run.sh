#!/usr/bin/env bash
# Picker benchmarks. Usage: run.sh BUILD_DIR
# Prints two tables: start-up to a mapped window under a private Xvfb and a
# private headless Sway (a bare GTK 4 window with GTK's defaults, the same
# window without GL, and quillet as it starts), and keystroke to finished
# redraw under the Xvfb.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bench=$build/quillet/bench/picker
quillet=$build/quillet/quillet
runs=${RUNS:-15}
nobody=65534

work=$(mktemp -d /tmp/qpb.XXXXXX)
# Sway runs as nobody, so its runtime directory is nobody's alone.
swaydir=$(mktemp -d /tmp/qpbs.XXXXXX)
xvfb=
sway=
cleanup() {
    [ -n "$sway" ] && { kill "$sway" 2>/dev/null || true; wait "$sway" 2>/dev/null || true; }
    [ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
    rm -rf "$work" "$swaydir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# What the machine runs may carry renderer choices; each program below gets
# exactly the ones its row names.
unset GSK_RENDERER GDK_DEBUG GDK_DISABLE HYPRLAND_INSTANCE_SIGNATURE
export GTK_A11Y=none NO_AT_BRIDGE=1
mkdir -p "$work/store/mail" && : >"$work/store/mail/work.gpg"
export PASSWORD_STORE_DIR=$work/store

exec 3>"$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset +extension XTEST >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
[ -s "$work/displayfd" ] || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
x_display=:$(head -n1 "$work/displayfd")

# Debian's Sway refuses to run as root.
printf '%s\n' 'output HEADLESS-1 resolution 1280x720' 'xwayland disable' 'default_border none' >"$swaydir/config"
chmod 0644 "$swaydir/config"
chmod 0700 "$swaydir"
[ "$(id -u)" = 0 ] && chown "$nobody:$nobody" "$swaydir"
as_sway_user=()
[ "$(id -u)" = 0 ] && as_sway_user=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups)
"${as_sway_user[@]}" env -i PATH=/usr/bin:/bin HOME="$swaydir" XDG_RUNTIME_DIR="$swaydir" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$swaydir/config" >"$work/sway.log" 2>&1 &
sway=$!
wayland_socket=
swaysock=
for _ in $(seq 300); do
    wayland_socket=$(find "$swaydir" -maxdepth 1 -name 'wayland-*' ! -name '*.lock' -type s | head -n1)
    swaysock=$(find "$swaydir" -maxdepth 1 -name "sway-ipc.*.$sway.sock" -type s | head -n1)
    [ -n "$wayland_socket" ] && [ -n "$swaysock" ] && break
    kill -0 "$sway" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$wayland_socket" ] || [ -z "$swaysock" ]; then
    echo "run.sh: Sway did not start:" >&2
    cat "$work/sway.log" >&2
    exit 1
fi

# GL off as quillet turns it off: GDK_DEBUG=gl-disable up to GTK 4.14,
# GDK_DISABLE=gl from 4.16 (where GDK_DEBUG warns about the old value).
if [ "$(pkg-config --modversion gtk4 | cut -d. -f2)" -lt 16 ]; then
    no_gl=(GDK_DEBUG=gl-disable)
else
    no_gl=(GDK_DISABLE=gl)
fi

# Runs one program once under one display server; prints milliseconds.
#   time_start SERVER PROGRAM
time_start() {
    local server=$1 program=$2 name command renderer=()
    case $program in
        bare-defaults) name="Bare window" command=("$bench/quillet_bare_window") ;;
        bare-no-gl) name="Bare window" command=("$bench/quillet_bare_window")
            renderer=(GSK_RENDERER=cairo "${no_gl[@]}") ;;
        quillet) name="Pass picker" command=("$quillet" --clipboard) ;;
    esac
    case $server in
        xvfb)
            env -u WAYLAND_DISPLAY -u SWAYSOCK DISPLAY="$x_display" GDK_BACKEND=x11 XDG_SESSION_TYPE=x11 \
                "${renderer[@]}" "$bench/quillet_map_timer" 1 "$name" -- "${command[@]}"
            ;;
        sway)
            env -u DISPLAY XDG_RUNTIME_DIR="$swaydir" WAYLAND_DISPLAY="$wayland_socket" SWAYSOCK="$swaysock" \
                GDK_BACKEND=wayland XDG_SESSION_TYPE=wayland \
                "${renderer[@]}" "$bench/quillet_sway_map_timer" 1 "$name" -- "${command[@]}"
            ;;
    esac
}

# median mean max of the numbers in column COLUMN (default 1) on stdin
stats() {
    local column=${1:-1}
    awk -v c="$column" '{print $c}' | sort -n | awk '{v[NR] = $1; s += $1}
        END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
             printf "%.1f %.1f %.1f\n", m, s / NR, v[NR]}'
}

servers=(xvfb sway)
programs=(bare-defaults bare-no-gl quillet)
declare -A server_label=([xvfb]="Xvfb" [sway]="Sway, headless (pixman)")
declare -A program_label=(
    [bare-defaults]="bare GTK 4 window, GTK's defaults"
    [bare-no-gl]="bare GTK 4 window, without GL"
    [quillet]="quillet picker, as it starts"
)

echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo
for server in "${servers[@]}"; do
    for program in "${programs[@]}"; do : >"$work/$server.$program"; done
done
# One run of every program on every server per round, each round starting
# with a different program, so that all of them see the same machine load.
for round in $(seq 0 $((runs - 1))); do
    for server in "${servers[@]}"; do
        for i in 0 1 2; do
            program=${programs[$(((round + i) % 3))]}
            time_start "$server" "$program" >>"$work/$server.$program"
        done
    done
done
echo "Start to mapped window ($runs runs each, ms)"
echo
echo "| display server | program | median | mean | max |"
echo "|---|---|---|---|---|"
declare -A median
for server in "${servers[@]}"; do
    for program in "${programs[@]}"; do
        read -r m mean max < <(stats <"$work/$server.$program")
        median[$server.$program]=$m
        echo "| ${server_label[$server]} | ${program_label[$program]} | $m | $mean | $max |"
    done
done
echo
echo "Resident memory with the window up ($runs runs each, MiB)"
echo
echo "| display server | program | median | max |"
echo "|---|---|---|---|"
for server in "${servers[@]}"; do
    for program in "${programs[@]}"; do
        read -r m mean max < <(stats 2 <"$work/$server.$program")
        awk -v s="${server_label[$server]}" -v p="${program_label[$program]}" -v m="$m" -v x="$max" \
            'BEGIN { printf "| %s | %s | %.1f | %.1f |\n", s, p, m / 1024, x / 1024 }'
    done
done
echo
for server in "${servers[@]}"; do
    awk -v s="${server_label[$server]}" -v q="${median[$server.quillet]}" \
        -v n="${median[$server.bare-no-gl]}" -v b="${median[$server.bare-defaults]}" 'BEGIN {
        r = q / b
        printf "%s: quillet / bare window with GTK'"'"'s defaults, medians: %.2f (goal <= 0.5: %s);", s, r,
            r <= 0.5 ? "met" : "NOT met"
        printf " bare window without GL / with GTK'"'"'s defaults: %.2f\n", n / b }'
done
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

echo "Keystroke to finished redraw (median of 5 rounds, ms; CPU = main-thread CPU time)"
echo
echo "| entries | keystroke | rows | handler wall | handler CPU | to painted wall | to painted CPU |"
echo "|---|---|---|---|---|---|---|"
for n in 1000 10000; do
    DISPLAY=$x_display GDK_BACKEND=x11 GSK_RENDERER=cairo XDG_SESSION_TYPE=x11 \
        "$bench/quillet_redraw_bench" "$n"
done
