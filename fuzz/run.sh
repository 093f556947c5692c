#!/bin/sh
# Runs fuzz targets of a fuzz build for a while each and prints how many inputs each ran.
#
#   fuzz/run.sh BUILD_DIR SECONDS TARGET...
#
# Each target fuzzes its corpus (BUILD_DIR/corpus/TARGET, where new inputs are kept) together
# with the committed seeds of fuzz/seeds/TARGET, which therefore run first on every call.
# Crashes land in BUILD_DIR/artifacts, logs in BUILD_DIR/logs; the first crash fails the run.
set -eu
build=$1
seconds=$2
shift 2
here=$(dirname "$0")
mkdir -p "$build/logs" "$build/artifacts"
failed=0
for target in "$@"; do
  case $target in
    segment | append) max_len=8192 ;;
    csr | csr_crc | manifest | rows) max_len=4096 ;;
    plan | query) max_len=2048 ;;
    wend) max_len=512 ;;
    *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
  esac
  corpus=$build/corpus/$target
  seeds=$here/seeds/$target
  dict=$here/dicts/$target.dict
  log=$build/logs/$target.log
  mkdir -p "$corpus"
  [ -d "$seeds" ] || seeds=
  [ -f "$dict" ] && dict="-dict=$dict" || dict=
  # shellcheck disable=SC2086 # the optional arguments are empty or one word
  if "$build/fuzz/${target}_fuzz" "$corpus" $seeds $dict -max_len=$max_len -timeout=10 -rss_limit_mb=2048 \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    printf '%-9s %10s executions in %ss (%s/s)\n' "$target" "$runs" "$seconds" "$rate"
  else
    echo "$target: FAILED (log: $log)"
    grep -E -A 30 "ERROR|runtime error|broken property|Test unit written" "$log" | head -n 60
    failed=1
  fi
done
exit $failed
