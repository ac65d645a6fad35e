#!/usr/bin/env bash
# Store walk and ranking benchmarks, printed as Markdown tables.
#
#   quillet/bench/picker/ranking/run.sh BUILD_DIR
#
# Generates 100,000 site/user style names and a store with one file per
# name, then times (1) the indexing thread's walk against
# `find STORE -type f -name '*.gpg'` and (2) the picker's ranking per query
# against `fzf --filter` on the same names. Wall times on a shared machine
# include waiting for the CPU, so CPU times are shown too.
set -euo pipefail
# hyperfine times the runs; a Debian release without it (testing, at times)
# gets this table skipped, with the reason.
if ! command -v hyperfine >/dev/null; then
    echo "$(basename "$(dirname "$0")") benchmark skipped: hyperfine is not installed (this Debian release's apt offers none)"
    exit 0
fi
build=${1:?usage: run.sh BUILD_DIR}
bench=$build/quillet/bench/picker/ranking/ranking_bench
count=${QUILLET_BENCH_ENTRIES:-100000}
runs=${QUILLET_BENCH_RUNS:-5}

work=$(mktemp -d /tmp/qcore-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$bench" gen-names "$work/names.txt" "$count"
"$bench" gen-store "$work/store" "$work/names.txt"
dirs=$(find "$work/store" -type d | wc -l)

hyperfine --style none --warmup 2 --runs "$runs" -N --export-json "$work/walk.json" \
    --output null \
    -n index_store "$bench index $work/store" \
    -n find "find $work/store -type f -name *.gpg" >/dev/null

queries=("a" "alice" "gthb" "zoé" "web alice" "mail bob" "shop pay al" "web git al" "games bit mi ma" "home dor mi bob")
fzf_args=()
for q in "${queries[@]}"; do
    fzf_args+=(-n "fzf:$q" "fzf --filter '$q' < $work/names.txt")
    fzf_args+=(-n "once:$q" "$bench rank-once $work/names.txt '$q'")
done
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/fzf.json" --output null \
    "${fzf_args[@]}" >/dev/null

"$bench" rank "$work/names.txt" 15 "${queries[@]}" >"$work/rank.tsv"

# First draw on an empty query, without a window and with a browser's and
# a terminal's, their words taken from the generated sites.
site=$(cut -d/ -f2 "$work/names.txt" | grep -m1 -E '^[a-zA-Z]{3,}\.[a-z]')
user=$(sed -n '2p' "$work/names.txt" | awk -F/ '{print $NF}')
"$bench" first-draw "$work/store" "$runs" \
    "" "" \
    firefox-esr "Sign in to $site · $site — Mozilla Firefox" \
    foot "$user@$site: ~/src" >"$work/draw.tsv"

python3 - "$work" "$count" "$dirs" <<'PY'
import json, sys
work, count, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def load(name):
    return {r["command"]: r for r in json.load(open(f"{work}/{name}.json"))["results"]}

walk = load("walk")
print(f"### Store walk: {count} entries in {dirs} directories ({len(walk['find']['times'])} runs each)\n")
print("| command | wall mean ± σ (ms) | user + sys (ms) | wall vs find |")
print("|---|---|---|---|")
base = walk["find"]["mean"]
for name in ("index_store", "find"):
    r = walk[name]
    print(f"| {name} | {r['mean']*1e3:.1f} ± {r['stddev']*1e3:.1f} | {(r['user']+r['system'])*1e3:.1f} | {r['mean']/base:.2f}× |")

fzf = load("fzf")
print(f"\n### Ranking: {count} names, per query\n")
print("| query | terms | matches | Ranker wall (ms) | Ranker CPU (ms) | ranked_indices (ms) | reference (ms) | fzf --filter wall (ms) | rank-once process wall (ms) | same as reference |")
print("|---|---|---|---|---|---|---|---|---|---|")
for line in open(f"{work}/rank.tsv", encoding="utf-8"):
    q, matches, wall, cpu, plain, reference, same = line.rstrip("\n").split("\t")
    f = fzf[f"fzf:{q}"]["mean"] * 1e3
    o = fzf[f"once:{q}"]["mean"] * 1e3
    print(f"| `{q}` | {len(q.split())} | {matches} | {float(wall):.2f} | {float(cpu):.2f} | {float(plain):.1f} | {float(reference):.1f} | {f:.1f} | {o:.1f} | {same} |")

print(f"\n### First draw of the picker's model: {count} entries from a real walk, empty query (median of {len(walk['find']['times'])})\n")
print("| window (class, title) | first rows drawn (ms) | last redraw (ms) | main thread CPU (ms) | entries matching the window | first row |")
print("|---|---|---|---|---|---|")
for line in open(f"{work}/draw.tsv", encoding="utf-8"):
    cls, title, first, last, cpu, matches, row = line.rstrip("\n").split("\t")
    window = f"{cls}, “{title}”" if cls or title else "none"
    print(f"| {window} | {float(first):.1f} | {float(last):.1f} | {float(cpu):.1f} | {matches} | `{row}` |")
PY
