#!/usr/bin/env bash
# Logger beside a peer logger, the same number of 8-channel values each:
#   - the peer: Debian's sigrok-cli, its demo device with 8 analog channels,
#     as fast as it makes them (1 GHz sample rate), to CSV;
#   - Logger: the simulated board unpaced, through the real window (run
#     control, worker, queue, writer) to "All Channels" (logger_pipeline
#     --peer-values), and logconvert on the same words (Raw logged by the
#     same program, converted to All Channels).
# Rounds interleaved; every file goes to the same folder. Prints each round
# and the medians with the ratios.
#
#   bench/peer.sh [ROUNDS] [SAMPLES]   (defaults 5 and 1048576 samples of 8
#                                       channels; SAMPLES a multiple of 32768)
# BUILD (default build) names the build folder, DIR (default BUILD/benchrun)
# the folder written to. Installs sigrok-cli when missing (as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD:-build}
rounds=${1:-5}
samples=${2:-1048576}
dir=${DIR:-$build/benchrun}
values=$((samples * 8))

if ! command -v sigrok-cli >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "peer.sh: sigrok-cli is missing; install it: sudo apt-get install sigrok-cli" >&2
    exit 1
  fi
  echo "peer.sh: installing sigrok-cli" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 sigrok-cli >/dev/null
fi
for program in logger_pipeline logconvert; do
  if [[ ! -x $build/bin/$program ]]; then
    echo "peer.sh: $build/bin/$program is missing; run make build first" >&2
    exit 1
  fi
done
mkdir -p "$dir"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

peer_rates=() logger_rates=() convert_rates=()
echo "peer.sh: $rounds rounds of $values values ($samples samples x 8 channels) into $dir"
printf '%5s %18s %18s %18s %9s %9s\n' round "sigrok-cli CSV/s" "Logger All/s" "logconvert All/s" "x peer" "x convert"
for ((r = 1; r <= rounds; r++)); do
  csv=$dir/peer-$$.csv
  t0=$(now)
  sigrok-cli -d demo:analog_channels=8:logic_channels=0 --config samplerate=1G --samples "$samples" \
    -O csv -o "$csv" >/dev/null 2>&1
  t1=$(now)
  rows=$(grep -c -E '^[-+0-9.]' "$csv" || true)
  rm -f "$csv"
  if [[ $rows -ne $samples ]]; then
    echo "peer.sh: sigrok-cli wrote $rows rows of values, not $samples" >&2
    exit 1
  fi
  peer=$(rate "$values" "$t0" "$t1")

  out=$("$build/bin/logger_pipeline" --disk "$dir" --peer-values "$values" --keep-raw 2>/dev/null)
  logger=$(awk '/^values\/s/ { print $2 }' <<<"$out")
  raw=$(sed -n 's/^raw //p' <<<"$out")
  all=$dir/convert-$$.csv
  t0=$(now)
  "$build/bin/logconvert" --format all -o "$all" --force "$raw" 2>/dev/null
  t1=$(now)
  convert=$(rate "$values" "$t0" "$t1")
  rm -f "$all" "$raw" "$raw.json"

  peer_rates+=("$peer") logger_rates+=("$logger") convert_rates+=("$convert")
  printf '%5d %18s %18s %18s %9.1f %9.2f\n' "$r" "$peer" "$logger" "$convert" \
    "$(awk -v a="$logger" -v b="$peer" 'BEGIN { print a / b }')" \
    "$(awk -v a="$logger" -v b="$convert" 'BEGIN { print a / b }')"
done
p=$(printf '%s\n' "${peer_rates[@]}" | median)
l=$(printf '%s\n' "${logger_rates[@]}" | median)
c=$(printf '%s\n' "${convert_rates[@]}" | median)
printf '%5s %18.0f %18.0f %18.0f %9.1f %9.2f\n' median "$p" "$l" "$c" \
  "$(awk -v a="$l" -v b="$p" 'BEGIN { print a / b }')" "$(awk -v a="$l" -v b="$c" 'BEGIN { print a / b }')"
