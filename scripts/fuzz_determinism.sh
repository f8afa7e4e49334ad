#!/usr/bin/env bash
# Checks that each libFuzzer target takes the same path for the same seed: runs it twice like
# the smoke run (-runs=2000 -seed=1 -use_cmp=0 -entropic=0, a fresh empty corpus plus
# testdata/fuzz/<target>), once with address randomisation off and once with it on while busy
# loops share its cores, and compares the exit status and the coverage, feature and corpus
# counts of the final line. FUZZ_RUNS changes the number of runs.
#
#   scripts/fuzz_determinism.sh [build/fuzz] [target-name...]
#
# Exits 1 and names the targets whose two runs differ.
set -u
dir=${1:-build/fuzz}
shift || true
runs=${FUZZ_RUNS:-2000}

targets=()
if (($#)); then
  for name in "$@"; do targets+=("$(find "$dir/src" -name "$name" -type f -executable)"); done
else
  mapfile -t targets < <(find "$dir/src" -name '*_fuzz' -type f -executable | sort)
fi

work=$(mktemp -d)
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null; done
  load_pids=()
}
trap 'stop_load; rm -rf "$work"' EXIT

# One run: prints "<exit status> <cov/ft/corp counts of the last DONE line>".
run_once() {
  local f=$1 name=$2 tag=$3
  shift 3
  local corpus="$work/$name.$tag" seeds=()
  mkdir -p "$corpus"
  [ -d "testdata/fuzz/$name" ] && seeds=("testdata/fuzz/$name")
  "$@" "$f" -runs="$runs" -seed=1 -use_cmp=0 -entropic=0 "$corpus" "${seeds[@]}" >/dev/null \
    2>"$corpus.log"
  local status=$?
  local done
  done=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$corpus.log" | tail -1 |
         grep -oE "cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*")
  echo "$status ${done:-no DONE line}"
}

failed=()
for f in "${targets[@]}"; do
  name=$(basename "$f")
  a=$(run_once "$f" "$name" fixed setarch "$(uname -m)" -R)
  for _ in 1 2 3; do (while :; do :; done) & load_pids+=($!); done
  b=$(run_once "$f" "$name" loaded env)
  stop_load
  if [ "$a" = "$b" ]; then
    echo "same     $name: $a"
  else
    echo "DIFFERS  $name: no ASLR: $a | ASLR, loaded: $b"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz_determinism: runs differ: ${failed[*]}"
  exit 1
fi
