#!/usr/bin/env bash
# CI: the deterministic cost report, checked against perf/baseline.json.
# Runs after .ci/run has built build/ (valgrind is among the packages it
# installs). Fails when a figure is more than 10 % above the baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "ci: the cost report against perf/baseline.json"
perf/cost.sh build
