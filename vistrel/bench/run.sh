#!/usr/bin/env bash
# vistrel benchmarks, printed as a table:
#   - listing parse throughput on a generated 2 MB page with 5,000 links;
#   - wall time of one run on loopback divided by curl's time for the same three
#     transfers (listing GET, HEAD probe, image GET) from the same server;
#   - peak RSS while downloading a 50 MiB image, divided by the image size;
#   - peak RSS of a run whose listing page is "<table><tr><td>" repeated 5,000,
#     10,000 and 100,000 times (such pages once took gigabytes);
#   - parse time of pages of 20,000, 50,000 and 100,000 unclosed "<div>"s (once
#     growing with the cube of the length);
#   - time of an index save with 10,000 to 100,000 entries (once quadratic).
# Usage: vistrel/bench/run.sh BUILD_DIR
set -euo pipefail
# hyperfine times the runs; a Debian release without it (testing, at times)
# gets this table skipped, with the reason.
if ! command -v hyperfine >/dev/null; then
    echo "$(basename "$(dirname "$0")") benchmark skipped: hyperfine is not installed (this Debian release's apt offers none)"
    exit 0
fi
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
for n in 5000 10000 100000; do
    for ((i = 0; i < n / 1000; i++)); do printf '<table><tr><td>%.0s' {1..1000}; done >"$site/table-$n"
done
head -c $((image_mib << 20)) /dev/urandom >"$site/static/wallpapers/7680x4320/1.jpg"
head -c $((big_mib << 20)) /dev/urandom >"$site/static/wallpapers/7680x4320/2.jpg"

coproc SERVER { exec "$py" "$here/serve.py" "$site"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
base=http://127.0.0.1:$port
export VISTREL_TEST_SITE_BASE_URL=$base

# 1. Parse throughput (MB/s of CPU time, Google Benchmark), and the nested pages.
parse_json=$("$build/vistrel/bench/vistrel_bench_parse" --benchmark_format=json 2>/dev/null)
parse=$("$py" -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print("%.1f MB/s (%.2f MB page, %d entries, %.0f ms per parse)" % (
    b["bytes_per_second"] / 1e6, b["page_bytes"] / 1e6, b["entries"], b["cpu_time"]))
' <<<"$parse_json")
nested=$("$py" -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b["name"].startswith("parse_nested_divs/")]
times = " / ".join("%.1f" % (b["cpu_time"] / 1e3) for b in runs)
per_kb = " / ".join("%.1f" % (b["cpu_time"] / (b["page_bytes"] / 1e3)) for b in runs)
refused = all(b["refused"] == 1 for b in runs)
print("%s ms; %s us per KB%s" % (times, per_kb, "; each refused as nested too deeply" if refused else ""))
' <<<"$parse_json")

# 2. Index save, from 10,000 to 100,000 entries (wall time: it ends with fsync).
index_json=$("$build/vistrel/bench/vistrel_bench_index" --benchmark_format=json 2>/dev/null)
index=$("$py" -c '
import json, sys
runs = json.load(sys.stdin)["benchmarks"]
times = " / ".join("%.0f" % b["real_time"] for b in runs)
sizes = " / ".join("%dk" % (b["entries"] / 1000) for b in runs)
print("%s ms for %s entries (%.1f MB file at 100k)" % (times, sizes, runs[-1]["file_bytes"] / 1e6))
' <<<"$index_json")

# 3. End-to-end wall time against curl doing the same three transfers.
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

# 4. Peak resident memory while fetching the 50 MiB image.
rss=$("$py" -c '
import os, resource, subprocess, sys
program, out, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
subprocess.run([program, "big", "-o", out], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print("%.1f MiB / %.1f MiB = %.2f" % (peak / 2**20, size / 2**20, peak / size))
' "$program" "$work/big-out" $((big_mib << 20)))

# 5. Peak resident memory of runs whose listing is the crafted table page.
tables=()
for n in 5000 10000 100000; do
    tables+=("$("$py" -c '
import resource, subprocess, sys
program, out, page, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
run = subprocess.run([program, "table-%d" % n, "-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
size = len(open(page, "rb").read())
goal = 2 * size + (32 << 20)
print("%d repeats (%.0f KB): %.1f MiB, goal %.1f MiB; %s" % (n, size / 1e3, peak / 2**20, goal / 2**20,
      run.stderr.strip().removeprefix("Error: ")))
' "$program" "$work/table-out" "$site/table-$n" "$n")")
done

printf '\n| vistrel benchmark | result | goal |\n|---|---|---|\n'
printf '| listing parse throughput (2 MB page, 5,000 links) | %s | — |\n' "$parse"
printf '| one run / curl, same 3 transfers (listing, HEAD, %d MiB image), median of %d | %s | ≤ 1.2 |\n' "$image_mib" "$runs" "$e2e"
printf '| peak RSS / image size (%d MiB image) | %s | ≤ 1.3 |\n' "$big_mib" "$rss"
for row in "${tables[@]}"; do
    printf '| peak RSS, listing page of "<table><tr><td>" × %s | ≤ 2 × page + 32 MiB |\n' "${row/: / | }"
done
printf '| listing parse, unclosed "<div>" × 20k / 50k / 100k (CPU) | %s | linear |\n' "$nested"
printf '| index save (%s) | %s | < 1 s at 100k |\n' "WallpaperIndex::save" "$index"
