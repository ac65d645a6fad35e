#!/usr/bin/env bash
# Usage: run.sh BUILD_DIR [RUNS]. Prints the Markdown table of
# docs/wayland-benchmarks.md.
set -euo pipefail
exec "$1/quillet/bench/delivery/wayland/quillet_wayland_bench" "${2:-15}"
