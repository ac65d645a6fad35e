#!/usr/bin/env bash
# Entry decryption against gpg: prints a Markdown table.
# Usage: quillet/bench/decrypt/run.sh BUILD_DIR [ITERATIONS]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [ITERATIONS]}
echo "## Entry decryption: decrypt_plaintext vs gpg --batch --quiet -d"
"$build/quillet/bench/decrypt/decrypt_bench" "${2:-40}"
