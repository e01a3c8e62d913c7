#!/usr/bin/env bash
# Runs every fuzz target: first over its seed corpus (fuzz/corpus/<target>), then a fresh run
# bounded in time. A finding fails the run and its input is printed (hex) into the log.
#   bash scripts/run-fuzz.sh <bin dir> [seconds per target]      (make fuzz, .ci/run)
set -uo pipefail

bin="${1:?usage: run-fuzz.sh <bin dir> [seconds]}"
seconds="${2:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
# The file readers' targets write a file per input: memory-backed folders keep them fast.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
work="$(mktemp -d "${TMPDIR:-/tmp}/torvane-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The document readers get inputs long enough to nest past the reader's depth limit.
declare -A max_len=([fuzz_json_files]=1200000 [fuzz_panel_settings]=1200000 [fuzz_version_document]=1200000)

status=0
shopt -s nullglob
for target in "$bin"/fuzz_*; do
    name="$(basename "$target")"
    seeds="$root/fuzz/corpus/$name"
    mkdir -p "$work/$name" "$seeds"
    len=()
    if [ -n "${max_len[$name]:-}" ]; then len=(-max_len="${max_len[$name]}"); fi
    echo "== $name"
    # -close_fd_mask=1: the readers' console lines would only slow the run down.
    if ! "$target" -runs=0 "${len[@]}" -close_fd_mask=1 -artifact_prefix="$work/$name-" "$seeds" >"$work/$name.seeds.log" 2>&1 ||
       ! "$target" -max_total_time="$seconds" "${len[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
            -artifact_prefix="$work/$name-" "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
        status=1
        cat "$work/$name.seeds.log" "$work/$name.log" 2>/dev/null | tail -n 60
        for a in "$work/$name"-*; do
            echo "-- finding $(basename "$a") ($(stat -c %s "$a") bytes):"
            od -An -tx1 -v "$a" | head -n 64
        done
        continue
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")"
    echo "   ${runs:-?} executions in ${seconds} s, no finding"
done
exit $status
