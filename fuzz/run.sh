#!/usr/bin/env bash
# Builds the fuzz harnesses and runs every target, one process each, in
# parallel; then prints a report per target and fails if any crashed.
# Called by scripts/dev once the instrumented module is installed in the
# fuzz venv:
#
#   fuzz/run.sh VENV fuzz SECONDS    fuzz each target for SECONDS
#   fuzz/run.sh VENV smoke SECONDS   each seed once, then SECONDS of fuzzing,
#                                    from an empty working corpus
#   fuzz/run.sh VENV repro TARGET FILE...
#                                    TARGET's harness on the given inputs only
#
# A fuzz run's working corpora grow in build/fuzz-corpus/<target>/ (the seed
# corpus in fuzz/corpus/ is only read), its artifacts go to
# build/fuzz-artifacts/<target>/, its logs to build/fuzz-logs/<target>.log and
# its report to build/fuzz-report.txt. A smoke run keeps all of that under
# build/fuzz-smoke/ instead, so that both can run at once.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# One compound command, read whole before it runs: editing this file while a
# long run is going does not change that run.
{

venv=$1 mode=$2 seconds=${3:-}
targets=(unpack compile pack decode encode resolve typed services packed)
bin=build/fuzz-bin
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
platsite=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

if [ "$mode" = smoke ]; then
  corpora=build/fuzz-smoke/corpus artifacts=build/fuzz-smoke/artifacts
  logs=build/fuzz-smoke/logs report=build/fuzz-smoke/report.txt
  rm -rf "$corpora"
else
  corpora=build/fuzz-corpus artifacts=build/fuzz-artifacts
  logs=build/fuzz-logs report=build/fuzz-report.txt
fi

# A harness is rebuilt whenever anything that goes into it changes, which
# the files' times do not tell: its source, the compiler and the command
# line, and the interpreter it embeds and whose headers it reads (its
# version string changes with every build of it). A hash of all of them is
# kept beside each binary, in <target>.stamp.
interpreter=$("$venv/bin/python" -c 'import os, sys, sysconfig
print(sys.version, os.path.realpath(sys.executable), sysconfig.get_paths()["include"],
      *(sysconfig.get_config_var(name) for name in ("LIBDIR", "LDLIBRARY", "SOABI")), sep="\n")')
compiler=$( { command -v clang++ python3.14-config; clang++ --version; } 2>&1 || true)
mkdir -p "$bin" "$logs"
for target in "${targets[@]}"; do
  # -rdynamic: the module, loaded later by the interpreter, finds the
  # sanitizer and coverage runtimes in the executable.
  # shellcheck disable=SC2046
  build=(clang++ -std=c++20 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined,fuzzer
    $(python3.14-config --includes) -DVELTO_FUZZ_TARGET="\"$target\""
    -DVELTO_FUZZ_PATH="\"$platsite:$site:$PWD/fuzz\""
    fuzz/harness.cpp -rdynamic $(python3.14-config --embed --ldflags) -o "$bin/$target")
  key=$( { printf '%s\n' "${build[@]}" "$compiler" "$interpreter"; cat fuzz/harness.cpp; } |
         sha256sum | cut -d ' ' -f 1)
  if [ ! -x "$bin/$target" ] || [ "$(cat "$bin/$target.stamp" 2>/dev/null)" != "$key" ]; then
    "${build[@]}"
    echo "$key" >"$bin/$target.stamp"
  fi
done

# Stacks name functions and lines through llvm-symbolizer, or addr2line
# where that is missing (the sanitizers do not look for it by themselves).
symbolizer=$( { command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer ||
                command -v addr2line; } 2>/dev/null | head -n 1 || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
fi
# The interpreter keeps its memory at exit, so leaks are not looked for; any
# other report ends the process and is kept as a crash.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
# A fixed string hash, so that a crash found with keys that collide on
# purpose reproduces in another process.
export PYTHONMALLOC=malloc PYTHONDONTWRITEBYTECODE=1 PYTHONHASHSEED=0

if [ "$mode" = repro ]; then
  target=$3
  shift 3
  exec "$bin/$target" "$@"
fi

stamp=$(mktemp)
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$corpora/$target" "$artifacts/$target"
  # Deep nesting takes 8 bytes a level: a decoded message may be long.
  case "$target" in unpack|decode|services|packed) max_len=10240 ;; compile|resolve) max_len=8192 ;; *) max_len=4096 ;; esac
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  "$bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
    -rss_limit_mb=6144 -max_len="$max_len" -artifact_prefix="$artifacts/$target/" "${dict[@]}" \
    "$corpora/$target" "fuzz/corpus/$target" >"$logs/$target.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

failed=0
printf '%-8s %12s %8s %8s %8s %8s\n' target executions exec/s cov ft crashes >"$report"
for target in "${targets[@]}"; do
  log=$logs/$target.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  status=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$status")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$status")
  crashes=$(find "$artifacts/$target" -type f -newer "$stamp" \
              \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ -z "$execs" ] && [ "$crashes" -eq 0 ]; then
    crashes=1  # ended without its final figures: it did not run to the end
  fi
  [ "$crashes" -gt 0 ] && failed=1
  printf '%-8s %12s %8s %8s %8s %8s\n' "$target" "${execs:--}" "${rate:--}" "${cov:--}" \
    "${ft:--}" "$crashes" >>"$report"
done
rm -f "$stamp"
cat "$report"
if [ "$failed" -ne 0 ]; then
  echo "fuzz: crashes found; see $logs/ and $artifacts/" >&2
  for target in "${targets[@]}"; do
    grep -q -E 'ERROR: (libFuzzer|AddressSanitizer)|runtime error:|velto-fuzz:' \
      "$logs/$target.log" && { echo "--- $target" >&2; tail -n 60 "$logs/$target.log" >&2; }
  done
  exit 1
fi
exit 0
}
