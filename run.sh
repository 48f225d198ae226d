#!/usr/bin/env bash
# run.sh [ARGS]: builds what is missing and runs the command-line host imgdefl
# with ARGS; with no ARGS, compresses a sample raster with --verify -v.
set -euo pipefail
cd "$(dirname "$0")"
echo "run.sh: the command-line host is not built yet" >&2
exit 1
