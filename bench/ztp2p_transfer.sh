#!/usr/bin/env bash
# Moves one file (data on tmpfs) from 1 and from 4 seeds to one downloader
# between network namespaces joined by a bridge, over two paths: directly,
# and through UDP relays (one per seed, in a namespace of their own) that
# hold every datagram 1 ms each way. Prints goodput, the measured UDP round
# trip of each path, the transfer protocol's window ceiling for that round
# trip, CPU seconds per GiB at the downloader and at the seeds, and a plain
# TCP copy of the same file over the direct path (socat). Needs root.
# Usage: bench/ztp2p_transfer.sh [MiB] [delay-ms]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-1024}
delay=${2:-1}
cmake --preset release -S "$top" >/dev/null
cmake --build "$top/build/release" -j "$(nproc)" --target ztseed_tool udp_relay udp_rtt >/dev/null
tool="$top/build/release/Ztp2p/ztseed_tool"
relay="$top/build/release/bench/udp_relay"
rtt="$top/build/release/bench/udp_rtt"

tag=ztb$$
data=/dev/shm/$tag
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in br d s1 s2 s3 s4 r; do ip netns del "$tag-$n" 2>/dev/null || true; done
  rm -rf "$data"
}
trap cleanup EXIT

ip netns add "$tag-br"
ip -n "$tag-br" link add br0 type bridge
ip -n "$tag-br" link set br0 up
i=1
for n in d s1 s2 s3 s4 r; do
  ip netns add "$tag-$n"
  ip link add "v$tag$i" netns "$tag-br" type veth peer name eth0 netns "$tag-$n"
  ip -n "$tag-br" link set "v$tag$i" master br0 up
  ip -n "$tag-$n" addr add "10.77.0.$i/24" dev eth0
  ip -n "$tag-$n" link set eth0 up
  ip -n "$tag-$n" link set lo up
  i=$((i + 1))
done
addr() { case $1 in d) echo 10.77.0.1 ;; s1) echo 10.77.0.2 ;; s2) echo 10.77.0.3 ;; s3) echo 10.77.0.4 ;;
                    s4) echo 10.77.0.5 ;; r) echo 10.77.0.6 ;; esac; }
wait_line() {  # file pattern
  for _ in $(seq 200); do grep -qs "$2" "$1" && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2; exit 1
}

mkdir -p "$data/src"
head -c "$((mib * 1048576))" /dev/urandom >"$data/src/file.bin"
link=$("$tool" hash "$data/src/file.bin" | sed -n 's/^LINK //p')
bytes=$((mib * 1048576))

declare -A seed_pid direct_at relay_at
for s in s1 s2 s3 s4; do
  mkdir -p "$data/$s"
  ln "$data/src/file.bin" "$data/$s/file.bin"
  ln "$data/src/file.bin.zt" "$data/$s/file.bin.zt"
  ip netns exec "$tag-$s" "$tool" seed "$data/$s/" "$link" --port 47300 >"$data/$s.log" 2>&1 &
  pids+=($!); seed_pid[$s]=$!
done
for s in s1 s2 s3 s4; do
  wait_line "$data/$s.log" '^READY'
  direct_at[$s]="$(addr "$s"):$(sed -n 's/^READY //p' "$data/$s.log")"
  ip netns exec "$tag-r" "$relay" "$(addr r)" "$(addr "$s")" "${direct_at[$s]#*:}" --delay "$delay" \
    >"$data/relay-$s.log" 2>&1 &
  pids+=($!)
  wait_line "$data/relay-$s.log" '^LISTEN'
  relay_at[$s]="$(addr r):$(sed -n 's/^LISTEN //p' "$data/relay-$s.log")"
done

# Round trips of small UDP datagrams on both paths, to an echo beside seed 1.
ip netns exec "$tag-s1" "$rtt" echo 5002 &
pids+=($!)
ip netns exec "$tag-r" "$relay" "$(addr r)" "$(addr s1)" 5002 --delay "$delay" >"$data/relay-echo.log" 2>&1 &
pids+=($!)
wait_line "$data/relay-echo.log" '^LISTEN'
sleep 0.2
rtt_direct=$(ip netns exec "$tag-d" "$rtt" ping "$(addr s1)" 5002 200)
rtt_relay=$(ip netns exec "$tag-d" "$rtt" ping "$(addr r)" "$(sed -n 's/^LISTEN //p' "$data/relay-echo.log")" 100)

# A channel moves one 512 KB block per read; with the half's window the
# block takes about 34 round trips, so one channel tops out at
# 524288 / (34 * RTT) bytes per second.
ceiling() { awk -v r="$1" 'BEGIN { printf "%.1f", 524288 / (34 * r / 1000) / 1048576 }'; }
echo "window ceiling per channel = 524288 B / (34 x RTT)"
echo "direct: RTT ${rtt_direct} ms, ceiling $(ceiling "$rtt_direct") MiB/s"
echo "relay (+${delay} ms each way): RTT ${rtt_relay} ms, ceiling $(ceiling "$rtt_relay") MiB/s"

seed_cpu() {  # pid -> CPU seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"
}
run_get() {  # name rtt seed-endpoints...
  local name=$1 r=$2; shift 2
  local folder="$data/get-$name/"
  mkdir -p "$folder"
  local before=()
  for s in s1 s2 s3 s4; do before+=("$(seed_cpu "${seed_pid[$s]}")"); done
  ip netns exec "$tag-d" "$tool" get "$folder" "$link" "$@" --port 47400 >"$data/get-$name.log" 2>&1
  local used=0 k=0
  for s in s1 s2 s3 s4; do
    used=$(awk -v a="$used" -v b="${before[$k]}" -v c="$(seed_cpu "${seed_pid[$s]}")" 'BEGIN { print a + c - b }')
    k=$((k + 1))
  done
  cmp -s "$data/src/file.bin" "$folder/file.bin" || { echo "$name: download differs"; exit 1; }
  grep '^DONE' "$data/get-$name.log" | awk -v n="$name" -v b="$bytes" -v c="$(ceiling "$r")" -v sc="$used" '{
    s = $7; cpu = $11; gib = b / 1073741824; g = b / 1048576 / s;
    printf "%-18s %7.1f MiB/s goodput (%3.0f%% of one channel ceiling), %7.2f s, CPU/GiB downloader %.2f s, seeds %.2f s\n",
           n, g, 100 * g / c, s, cpu / gib, sc / gib }'
  rm -rf "$folder"
}
run_get direct-1-seed "$rtt_direct" "${direct_at[s1]}"
run_get direct-4-seeds "$rtt_direct" "${direct_at[s1]}" "${direct_at[s2]}" "${direct_at[s3]}" "${direct_at[s4]}"
run_get relay-1-seed "$rtt_relay" "${relay_at[s1]}"
run_get relay-4-seeds "$rtt_relay" "${relay_at[s1]}" "${relay_at[s2]}" "${relay_at[s3]}" "${relay_at[s4]}"

# The same file over TCP on the direct path. (No TCP copy runs through the
# relays: they carry UDP only, and these machines have no traffic shaper to
# give a TCP path the same added delay.)
ip netns exec "$tag-s1" socat -u FILE:"$data/src/file.bin" TCP-LISTEN:5001,reuseaddr &
pids+=($!)
sleep 0.3
start=$(date +%s.%N)
ip netns exec "$tag-d" socat -u TCP:"$(addr s1)":5001 CREATE:"$data/tcp.out"
end=$(date +%s.%N)
cmp -s "$data/src/file.bin" "$data/tcp.out" || echo "tcp copy differs"
awk -v s="$start" -v e="$end" -v b="$bytes" 'BEGIN { printf "tcp direct (socat)  %7.1f MiB/s, %.2f s\n", b / 1048576 / (e - s), e - s }'
