#!/usr/bin/env bash
# vistrel benchmarks, printed as a table:
#   - listing parse throughput on a generated 2 MB page with 5,000 links;
#   - wall time of one run on loopback divided by curl's time for the same three
#     transfers (listing GET, HEAD probe, image GET) from the same server;
#   - peak RSS while downloading a 50 MiB image, divided by the image size.
# Usage: vistrel/bench/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
program=$build/vistrel/tests/vistrel_site_from_env
runs=${VISTREL_BENCH_RUNS:-30}
image_mib=4
big_mib=50

work=$(mktemp -d /tmp/vistrel-bench-XXXXXX)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The site: two listing pages with one wallpaper each, in the largest size.
site=$work/site
mkdir -p "$site/static/wallpapers/7680x4320"
listing() {
    printf '<!DOCTYPE html><html><body><a href="/wallpaper/bench/%s"><picture><source srcset="/thumbs/%s.webp"><img alt="Bench %s"></picture></a></body></html>' "$1" "$1" "$1"
}
listing 1 >"$site/gallery"
listing 2 >"$site/big"
head -c $((image_mib << 20)) /dev/urandom >"$site/static/wallpapers/7680x4320/1.jpg"
head -c $((big_mib << 20)) /dev/urandom >"$site/static/wallpapers/7680x4320/2.jpg"

coproc SERVER { exec "$py" "$here/serve.py" "$site"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
base=http://127.0.0.1:$port
export VISTREL_TEST_SITE_BASE_URL=$base

# 1. Parse throughput (MB/s of CPU time, Google Benchmark).
parse_json=$("$build/vistrel/bench/vistrel_bench_parse" --benchmark_format=json 2>/dev/null)
parse=$("$py" -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print("%.1f MB/s (%.2f MB page, %d entries, %.0f ms per parse)" % (
    b["bytes_per_second"] / 1e6, b["page_bytes"] / 1e6, b["entries"], b["cpu_time"]))
' <<<"$parse_json")

# 2. End-to-end wall time against curl doing the same three transfers.
image_url=$base/static/wallpapers/7680x4320/1.jpg
hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$work/e2e.json" \
    --prepare "rm -rf $work/out" -n vistrel "$program gallery -o $work/out" \
    -n curl "curl -s -o /dev/null $base/gallery --next -s -I -o /dev/null $image_url --next -s -o $work/curl.jpg $image_url" \
    >/dev/null 2>&1
e2e=$("$py" -c '
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
v, c = r["vistrel"], r["curl"]
print("%.1f ms / %.1f ms = %.2f" % (v["median"] * 1e3, c["median"] * 1e3, v["median"] / c["median"]))
' "$work/e2e.json")

# 3. Peak resident memory while fetching the 50 MiB image.
rss=$("$py" -c '
import os, resource, subprocess, sys
program, out, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
subprocess.run([program, "big", "-o", out], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print("%.1f MiB / %.1f MiB = %.2f" % (peak / 2**20, size / 2**20, peak / size))
' "$program" "$work/big-out" $((big_mib << 20)))

printf '\n| vistrel benchmark | result | goal |\n|---|---|---|\n'
printf '| listing parse throughput (2 MB page, 5,000 links) | %s | — |\n' "$parse"
printf '| one run / curl, same 3 transfers (listing, HEAD, %d MiB image), median of %d | %s | ≤ 1.2 |\n' "$image_mib" "$runs" "$e2e"
printf '| peak RSS / image size (%d MiB image) | %s | ≤ 1.3 |\n' "$big_mib" "$rss"
