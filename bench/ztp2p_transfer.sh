#!/usr/bin/env bash
# Moves one file (data on tmpfs) from 1 and from 4 seeds to one downloader
# between network namespaces joined by a bridge, and a plain TCP copy of the
# same file over the same path (socat). Prints goodput, the measured RTT, the
# transfer protocol's window ceiling for that RTT and the CPU seconds per GiB
# at each end. Needs root. Usage: bench/ztp2p_transfer.sh [MiB]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-1024}
cmake --preset release -S "$top" >/dev/null
cmake --build "$top/build/release" -j "$(nproc)" --target ztseed_tool >/dev/null
tool="$top/build/release/Ztp2p/ztseed_tool"

tag=ztb$$
data=/dev/shm/$tag
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in br d s1 s2 s3 s4; do ip netns del "$tag-$n" 2>/dev/null || true; done
  rm -rf "$data"
}
trap cleanup EXIT

ip netns add "$tag-br"
ip -n "$tag-br" link add br0 type bridge
ip -n "$tag-br" link set br0 up
i=1
for n in d s1 s2 s3 s4; do
  ip netns add "$tag-$n"
  ip link add "v$tag$i" netns "$tag-br" type veth peer name eth0 netns "$tag-$n"
  ip -n "$tag-br" link set "v$tag$i" master br0 up
  ip -n "$tag-$n" addr add "10.77.0.$i/24" dev eth0
  ip -n "$tag-$n" link set eth0 up
  ip -n "$tag-$n" link set lo up
  i=$((i + 1))
done
addr() { case $1 in d) echo 10.77.0.1 ;; s1) echo 10.77.0.2 ;; s2) echo 10.77.0.3 ;; s3) echo 10.77.0.4 ;; s4) echo 10.77.0.5 ;; esac; }

mkdir -p "$data/src"
head -c "$((mib * 1048576))" /dev/urandom >"$data/src/file.bin"
link=$("$tool" hash "$data/src/file.bin" | sed -n 's/^LINK //p')
bytes=$((mib * 1048576))

for s in s1 s2 s3 s4; do
  mkdir -p "$data/$s"
  ln "$data/src/file.bin" "$data/$s/file.bin"
  ln "$data/src/file.bin.zt" "$data/$s/file.bin.zt"
  ip netns exec "$tag-$s" "$tool" seed "$data/$s/" "$link" --port 47300 >"$data/$s.log" 2>&1 &
  pids+=($!)
done
for s in s1 s2 s3 s4; do
  for _ in $(seq 200); do grep -q '^READY' "$data/$s.log" && break; sleep 0.05; done
done
port() { sed -n 's/^READY //p' "$data/$1.log"; }

rtt_ms=$(ip netns exec "$tag-d" ping -q -c 50 -i 0.01 "$(addr s1)" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
# A channel moves one 512 KB block per read; with the half's window the
# block takes about 34 round trips, so one channel tops out at
# 524288 / (34 * RTT) bytes per second.
ceiling=$(awk -v r="$rtt_ms" 'BEGIN { printf "%.1f", 524288 / (34 * r / 1000) / 1048576 }')
echo "RTT ${rtt_ms} ms; window ceiling per channel = 524288 B / (34 x RTT) = ${ceiling} MiB/s"

run_get() {  # name seeds...
  local name=$1; shift
  local folder="$data/get-$name/"
  mkdir -p "$folder"
  local seeds=()
  for s in "$@"; do seeds+=("$(addr "$s"):$(port "$s")"); done
  ip netns exec "$tag-d" "$tool" get "$folder" "$link" "${seeds[@]}" --port 47400 >"$data/get-$name.log" 2>&1
  local line
  line=$(grep '^DONE' "$data/get-$name.log")
  cmp -s "$data/src/file.bin" "$folder/file.bin" || { echo "$name: download differs"; exit 1; }
  echo "$line" | awk -v n="$name" -v b="$bytes" -v c="$ceiling" '{
    s = $7; cpu = $11; gib = b / 1073741824;
    printf "%s: %.1f MiB/s goodput (%.0f%% of one channel ceiling), %.2f s, downloader CPU %.2f s/GiB\n",
           n, b / 1048576 / s, 100 * (b / 1048576 / s) / c, s, cpu / gib }'
  rm -rf "$folder"
}
run_get one-seed s1
run_get four-seeds s1 s2 s3 s4

for s in s1 s2 s3 s4; do kill -TERM "${pids[0]}" 2>/dev/null || true; pids=("${pids[@]:1}"); done
wait 2>/dev/null || true
for s in s1 s2 s3 s4; do
  sed -n 's/^SENT \([0-9]*\) CPU \([0-9.]*\)/\1 \2/p' "$data/$s.log" |
    awk -v s="$s" '{ printf "%s: sent %.1f MiB, seed CPU %.2f s (%.2f s/GiB sent)\n", s, $1 / 1048576, $2, ($1 > 0 ? $2 / ($1 / 1073741824) : 0) }'
done

# The same file over TCP on the same path.
ip netns exec "$tag-s1" socat -u FILE:"$data/src/file.bin" TCP-LISTEN:5001,reuseaddr &
pids+=($!)
sleep 0.3
start=$(date +%s.%N)
ip netns exec "$tag-d" socat -u TCP:"$(addr s1)":5001 CREATE:"$data/tcp.out"
end=$(date +%s.%N)
cmp -s "$data/src/file.bin" "$data/tcp.out" || echo "tcp copy differs"
awk -v s="$start" -v e="$end" -v b="$bytes" 'BEGIN { printf "tcp (socat): %.1f MiB/s, %.2f s\n", b / 1048576 / (e - s), e - s }'
