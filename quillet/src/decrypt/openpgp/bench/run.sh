#!/usr/bin/env bash
# Prints the OpenPGP module's timings: certificate validation per key type
# and decryption per container, with the session key already known.
# Usage: run.sh BUILD_DIR
set -euo pipefail
exe="${1:?usage: run.sh BUILD_DIR}/quillet/src/decrypt/openpgp/bench/openpgp_bench"
printf '%-52s %12s\n' "benchmark" "time (us)"
"$exe" --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null |
    awk -F, 'NR > 1 && $1 !~ /^name/ { gsub(/"/, "", $1); printf "%-52s %12.1f\n", $1, $3 / 1000 }'
