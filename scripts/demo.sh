#!/usr/bin/env bash
# Try the program without hardware: serve the simulated bench in the background, start the
# program, and stop the bench again when the program exits.
#   bash scripts/demo.sh <bin dir>        (make demo)
set -u

bin="${1:-build/bin}"
bench="$bin/sim-bench"
program="$bin/torvane"

if [ ! -x "$bench" ]; then
    echo "demo: $bench is missing; build first (make build)" >&2
    exit 1
fi

log="$(mktemp "${TMPDIR:-/tmp}/sim-bench.XXXXXX")"
"$bench" >"$log" 2>&1 &
bench_pid=$!

stop_bench() {
    if kill -0 "$bench_pid" 2>/dev/null; then
        # SIGTERM: a background job of a script ignores SIGINT.
        kill -TERM "$bench_pid" 2>/dev/null
        wait "$bench_pid" 2>/dev/null
        tail -n 1 "$log"
    fi
    rm -f "$log"
}
trap stop_bench EXIT
trap 'exit 130' INT TERM HUP

# Wait (at most 10 s) until the bench has listed its resources.
for _ in $(seq 100); do
    grep -q "sim-bench: ready" "$log" && break
    if ! kill -0 "$bench_pid" 2>/dev/null; then
        cat "$log"
        echo "demo: the simulated bench did not start" >&2
        exit 1
    fi
    sleep 0.1
done
cat "$log"
if ! grep -q "sim-bench: ready" "$log"; then
    echo "demo: the simulated bench did not get ready" >&2
    exit 1
fi

# The bench's update server stands in for the real one (a loopback address, as the program requires).
update_url="$(sed -n 's/^sim-bench: update server //p' "$log" | head -n 1)"
if [ -n "$update_url" ]; then
    export TORVANE_UPDATE_URL="$update_url"
fi

if [ -x "$program" ]; then
    echo "demo: starting $program; press the scan button to find the simulated instruments"
    "$program"
    exit $?
fi

echo "demo: $program is not built yet; the simulated bench keeps serving until Ctrl-C"
wait "$bench_pid"
