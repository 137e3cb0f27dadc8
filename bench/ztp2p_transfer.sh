#!/usr/bin/env bash
# Moves one file (data on tmpfs) from 1 and from 4 seeds to one downloader
# between network namespaces joined by a bridge, over two paths: directly,
# and through UDP relays (one per seed, in a namespace of their own) that
# hold every datagram `delay` ms each way. Every transfer runs twice: with
# the transfer library's UDP offloads on (segmented sends, coalesced
# receives) and with them off (--no-offload), in the same run; the direct
# ones `direct-runs` times each (3 unless told), as their figures vary from
# run to run, and the aims go by the medians.
#
# Beside them, on the same direct path and in the same run: a TCP copy of
# the file with socat and 1 MiB blocks, iperf3 over TCP, iperf3 over UDP
# with datagrams of the transfer's size (1412 bytes), and the transfer's
# window exchange alone (udp_window).
#
# Printed per transfer: goodput over the whole download and from its first
# finished block on (a download waits for the core's next second tick before
# it opens its sessions, so the whole-run figure holds up to a second of
# setup); on the relay path the window ceiling from the round trip measured
# while that transfer runs (on the direct path the ceiling is left out: the
# round trip there is mostly the time the two threads take to wake, which
# the transfer's own stream of datagrams shortens, so a ping says nothing
# about it); CPU seconds per GiB for each process: the downloader's per GiB
# downloaded (its transfer; the whole-file check its stop makes before the
# file takes its final name is shown beside it), each seed's per GiB it
# sent (with four seeds, about a quarter of the file each); the relays'
# received, sent and dropped datagram counts and the kernel's UDP receive
# buffer drops in the downloader's and the relays' namespaces.
# On a veth pair the receiver's stack work (softirq) is mostly done in the
# sender's send call and charged to the sender's process: a seed's CPU
# figure holds much of the downloader's data receive, and the downloader's
# holds the seeds' acknowledgement receives.
#
# Machine-wide CPU per GiB of the 1-seed direct transfer, on all the CPUs
# this run may use and with the seed and the downloader pinned to two of
# them (see cores_run below). ZT_BENCH_CORES_ONLY=1 runs that comparison
# alone.
# Needs root. Usage: bench/ztp2p_transfer.sh [MiB] [delay-ms] [relay-MiB] [direct-runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-1024}
delay=${2:-1}
relay_mib=${3:-$mib}
direct_runs=${4:-3}
cores_only=${ZT_BENCH_CORES_ONLY:-0}
cmake --preset release -S "$top" >/dev/null
cmake --build "$top/build/release" -j "$(nproc)" --target ztseed_tool udp_relay udp_rtt udp_window >/dev/null
tool="$top/build/release/Ztp2p/ztseed_tool"
relay="$top/build/release/bench/udp_relay"
rtt="$top/build/release/bench/udp_rtt"
window="$top/build/release/bench/udp_window"
for p in socat iperf3; do command -v "$p" >/dev/null || { echo "$p missing: run scripts/setup" >&2; exit 1; }; done

# A tag no other run holds: random, and checked against the namespaces there.
while :; do
  tag=ztb$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
  ip netns list | grep -q "^$tag-" || break
done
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
seed_report() {  # seed key -> "<bytes sent> <CPU seconds>" so far, from the seed itself
  local log="$data/$1.log" lines
  lines=$(grep -c '^SENT' "$log" || true)
  kill -USR1 "${seed_pid[$1]}"
  for _ in $(seq 200); do
    [ "$(grep -c '^SENT' "$log" || true)" -gt "$lines" ] && break
    sleep 0.01
  done
  grep '^SENT' "$log" | tail -1 | awk '{ print $2, $4 }'
}
udp_drops() {  # namespace -> the kernel's UDP receive buffer errors so far
  ip netns exec "$tag-$1" awk '/^Udp:/ { if (n++) print $6 }' /proc/net/snmp
}

mkdir -p "$data/src"
head -c "$((mib * 1048576))" /dev/urandom >"$data/src/file.bin"
link=$("$tool" hash "$data/src/file.bin" | sed -n 's/^LINK //p')
if [ "$relay_mib" != "$mib" ]; then
  head -c "$((relay_mib * 1048576))" "$data/src/file.bin" >"$data/src/small.bin"
  small_link=$("$tool" hash "$data/src/small.bin" | sed -n 's/^LINK //p')
fi

# One seed per mode in each seed namespace, each with a relay in front.
declare -A seed_pid direct_at relay_at relay_pid
port_of() { [ "$1" = on ] && echo 47300 || echo 47600; }
start_seeds() {  # mode file link
  local mode=$1 file=$2 lnk=$3 extra=()
  [ "$mode" = off ] && extra=(--no-offload)
  for s in s1 s2 s3 s4; do
    local k="$mode-$s"
    mkdir -p "$data/$k"
    # A log from an earlier start would answer the waits below.
    rm -f "$data/$k.log" "$data/relay-$k.log"
    ln -f "$data/src/$file" "$data/$k/$file"
    ln -f "$data/src/$file.zt" "$data/$k/$file.zt"
    ip netns exec "$tag-$s" "$tool" seed "$data/$k/" "$lnk" --port "$(port_of "$mode")" "${extra[@]}" \
      >"$data/$k.log" 2>&1 &
    pids+=($!); seed_pid[$k]=$!
  done
  for s in s1 s2 s3 s4; do
    local k="$mode-$s"
    wait_line "$data/$k.log" '^READY'
    direct_at[$k]="$(addr "$s"):$(sed -n 's/^READY //p' "$data/$k.log")"
    ip netns exec "$tag-r" "$relay" "$(addr r)" "$(addr "$s")" "${direct_at[$k]#*:}" --delay "$delay" \
      >"$data/relay-$k.log" 2>&1 &
    pids+=($!); relay_pid[$k]=$!
    wait_line "$data/relay-$k.log" '^LISTEN'
    relay_at[$k]="$(addr r):$(sed -n 's/^LISTEN //p' "$data/relay-$k.log")"
  done
}
stop_seeds() {  # mode: stops its seeds and relays and prints the relays' counts
  for s in s1 s2 s3 s4; do
    local k="$1-$s"
    kill "${seed_pid[$k]}" "${relay_pid[$k]}" 2>/dev/null || true
    wait "${seed_pid[$k]}" "${relay_pid[$k]}" 2>/dev/null || true
    awk -v k="$k" '/^to-/ { printf "  relay %-7s %-10s received %s sent %s dropped %s\n", k, $1, $3, $5, $7 }' \
      "$data/relay-$k.log"
  done
}

# Round trips of small UDP datagrams, to an echo beside seed 1, through a
# relay like the seeds' ones.
ip netns exec "$tag-s1" "$rtt" echo 5002 &
pids+=($!)
ip netns exec "$tag-r" "$relay" "$(addr r)" "$(addr s1)" 5002 --delay "$delay" >"$data/relay-echo.log" 2>&1 &
pids+=($!)
wait_line "$data/relay-echo.log" '^LISTEN'
echo_at="$(sed -n 's/^LISTEN //p' "$data/relay-echo.log")"
sleep 0.2
rtt_idle=$(ip netns exec "$tag-d" "$rtt" ping "$(addr r)" "$echo_at" 100)

# A channel moves one 512 KB block per read; with the half's window the
# block takes about 34 round trips, so one channel tops out at
# 524288 / (34 * RTT) bytes per second.
ceiling() { awk -v r="$1" -v n="$2" 'BEGIN { printf "%.1f", n * 524288 / (34 * r / 1000) / 1048576 }'; }
echo "window ceiling per channel = 524288 B / (34 x RTT); relay path (+${delay} ms each way) idle RTT ${rtt_idle} ms"
# In a virtual machine every wake-up of a thread whose CPU went idle costs a
# trip through the host unless the guest polls a while before it halts. The
# transfer's net threads poll a while themselves when datagrams come close
# together, but every hand-off between threads that went to sleep (a block's
# command, reply and check) still pays it, so this setting moves the
# transfer's rate and CPU figures (and those of the exchange that sleeps).
halt=/sys/module/haltpoll/parameters/guest_halt_poll_ns
[ -r "$halt" ] && echo "guest polls $(cat "$halt") ns before it halts an idle CPU (the kernel's default is 200000)"
# One line per figure the aims at the end are checked against: a name, then its values.
results=$data/results

run_get() {  # mode path seeds file link size seed-endpoints...
  local mode=$1 path=$2 n=$3 file=$4 lnk=$5 size=$6; shift 6
  local name="$path-$n-seed$([ "$n" = 1 ] || echo s)"
  local folder="$data/get-$mode-$name/" extra=()
  [ "$mode" = off ] && extra=(--no-offload)
  mkdir -p "$folder"
  declare -A before
  for s in s1 s2 s3 s4; do before[$s]=$(seed_report "$mode-$s"); done
  local drops_d drops_r
  drops_d=$(udp_drops d); drops_r=$(udp_drops r)
  ip netns exec "$tag-d" "$tool" get "$folder" "$lnk" "$@" --port 47400 "${extra[@]}" >"$data/get.log" 2>&1 &
  local get=$!
  local loaded=""
  if [ "$path" = relay ]; then
    # The round trip under the transfer's own load: pings while it runs.
    sleep 0.5
    loaded=$(ip netns exec "$tag-d" "$rtt" ping "$(addr r)" "$echo_at" 300)
  fi
  wait "$get"
  cmp -s "$data/src/$file" "$folder/$file" || { echo "$mode $name: download differs"; exit 1; }
  local seeds="" k=0
  for s in s1 s2 s3 s4; do
    k=$((k + 1)); [ "$k" -gt "$n" ] && break
    # Per GiB that seed sent: with several seeds each sends a part.
    seeds+=" $(echo "${before[$s]} $(seed_report "$mode-$s")" |
      awk '{ sent = $3 - $1; printf "%.2f", (sent > 0 ? ($4 - $2) / (sent / 1073741824) : 0) }')"
  done
  local ceil=""
  [ -n "$loaded" ] && ceil=$(printf ', RTT under load %s ms, %s%% of %s channel(s) ceiling %s MiB/s' \
    "$loaded" "__PCT__" "$n" "$(ceiling "$loaded" "$n")")
  grep '^DONE' "$data/get.log" | awk -v m="$mode" -v nm="$name" -v b="$size" -v sd="$seeds" -v cl="$ceil" \
    -v cv="$([ -n "$loaded" ] && ceiling "$loaded" "$n" || echo 0)" \
    -v dd="$(( $(udp_drops d) - drops_d ))" -v dr="$(( $(udp_drops r) - drops_r ))" '{
    # The downloader figure is its transfer: the stop of its core, which
    # reads and hashes the whole finished file once more before it takes
    # its final name, is shown beside it (the seed figures hold no such step).
    s = $7; check = ($15 == "stop") ? $16 : 0; cpu = $11 - check; first = $13;
    gib = b / 1073741824; g = b / 1048576 / s;
    if (cv > 0) sub("__PCT__", sprintf("%.0f", 100 * g / cv), cl);
    steady = ""; after = g;
    if (first >= 0 && s > first && $14 * 524288 < b) {
      after = (b - $14 * 524288) / 1048576 / (s - first);
      steady = sprintf(" (%.1f MiB/s after the first block at %.2f s)", after, first);
    }
    printf "%-4s %-16s %7.1f MiB/s %7.2f s%s%s\n", m, nm, g, s, steady, cl;
    printf "     CPU s/GiB: downloader %.2f (and %.2f for the final whole-file check), seeds%s; kernel UDP receive drops: downloader %d, relays %d\n",
           cpu / gib, check / gib, sd, dd, dr;
    n = split(sd, c, " "); top = 0; for (i = 1; i <= n; i++) if (c[i] + 0 > top) top = c[i] + 0;
    printf "%s-%s %.1f %.2f %.2f %.1f\n", m, nm, g, cpu / gib, top, after >> res }' res="$results"
  rm -rf "$folder"
}

# Machine-wide CPU: the busy time (user, system, interrupts, steal) of every
# CPU this run may use, in seconds. Work done for the transfer outside its
# processes (the kernel's receive work) and polling on cores that would
# otherwise idle both show here.
cpus=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
two_cpus=$(echo "$cpus" | awk '{ print $1 "," $2 }')
clk=$(getconf CLK_TCK)
busy() {
  awk -v set=" $cpus " -v clk="$clk" '$1 ~ /^cpu[0-9]+$/ && index(set, " " substr($1, 4) " ") {
    b += $2 + $3 + $4 + $7 + $8 + $9 } END { printf "%.2f", b / clk }' /proc/stat
}
# One 1-seed direct download (offloads on) with the seed and the downloader
# on the CPUs listed; prints its rate, the machine-wide CPU per GiB and, as
# a figure that other work on a shared machine leaves alone, the two
# processes' own CPU per GiB (the downloader's without its final check).
cores_run() {  # cpu-list
  local folder="$data/get-cores/" b0 b1 s0 s1
  mkdir -p "$folder"
  taskset -a -p -c "$1" "${seed_pid[on-s1]}" >/dev/null
  s0=$(seed_report on-s1)
  b0=$(busy)
  ip netns exec "$tag-d" taskset -c "$1" "$tool" get "$folder" "$link" "${direct_at[on-s1]}" --port 47400 \
    >"$data/get.log" 2>&1
  b1=$(busy)
  s1=$(seed_report on-s1)
  cmp -s "$data/src/file.bin" "$folder/file.bin" || { echo "cores $1: download differs"; exit 1; }
  grep '^DONE' "$data/get.log" | awk -v b="$((mib * 1048576))" -v c="$(echo "$b1 - $b0" | bc)" \
    -v seed="$(echo "$s0 $s1" | awk '{ print $4 - $2 }')" '{
    check = ($15 == "stop") ? $16 : 0; gib = b / 1073741824;
    printf "%.1f %.2f %.2f\n", b / 1048576 / $7, c / gib, ($11 - check + seed) / gib }'
  rm -rf "$folder"
}
# The net threads poll only while datagrams come within what a wake-up
# costs, so polling on idle cores must not make the transfer dearer where
# it has more cores: the figure on all cores against the one on two, at
# about the same rate. Runs alternate, medians of direct-runs each.
cores_compare() {
  local all=() two=() r
  for _ in $(seq "$direct_runs"); do
    r=$(cores_run "${cpus// /,}"); all+=("$r"); echo "     all cores ($cpus): MiB/s, CPU s/GiB machine-wide, processes: $r"
    r=$(cores_run "$two_cpus"); two+=("$r"); echo "     two cores ($two_cpus): MiB/s, CPU s/GiB machine-wide, processes: $r"
  done
  taskset -a -p -c "${cpus// /,}" "${seed_pid[on-s1]}" >/dev/null
  printf '%s\n' "${all[@]}" | sort -n -k2 | awk '{ a[NR] = $0 } END { print "cores-all", a[int((NR + 1) / 2)] }' >>"$results"
  printf '%s\n' "${two[@]}" | sort -n -k2 | awk '{ a[NR] = $0 } END { print "cores-two", a[int((NR + 1) / 2)] }' >>"$results"
  awk '$1 == "cores-all" { ar = $2; ac = $3; ap = $4 } $1 == "cores-two" { tr = $2; tc = $3; tp = $4 } END {
    printf "machine-wide CPU s/GiB, 1 seed direct (medians): all cores %.2f at %.1f MiB/s, two cores %.2f at %.1f MiB/s; %.2fx\n",
           ac, ar, tc, tr, (tc > 0 ? ac / tc : 0);
    printf "  the two processes alone: all cores %.2f, two cores %.2f; %.2fx\n", ap, tp, (tp > 0 ? ap / tp : 0) }' "$results"
  echo "load average while it ran: $(cut -d' ' -f1-3 /proc/loadavg)"
}
if [ "$cores_only" = 1 ]; then
  start_seeds on file.bin "$link"
  cores_compare
  stop_seeds on >/dev/null
  exit 0
fi

for mode in on off; do
  start_seeds "$mode" file.bin "$link"
  # The direct path's figures vary from run to run on a shared machine: each
  # is taken $direct_runs times, and the aims below go by their medians.
  for _ in $(seq "$direct_runs"); do
    run_get "$mode" direct 1 file.bin "$link" "$((mib * 1048576))" "${direct_at[$mode-s1]}"
    run_get "$mode" direct 4 file.bin "$link" "$((mib * 1048576))" \
      "${direct_at[$mode-s1]}" "${direct_at[$mode-s2]}" "${direct_at[$mode-s3]}" "${direct_at[$mode-s4]}"
  done
  [ "$mode" = on ] && cores_compare
  if [ "$relay_mib" != "$mib" ]; then
    stop_seeds "$mode" >/dev/null
    start_seeds "$mode" small.bin "$small_link"
    f=small.bin; l=$small_link
  else
    f=file.bin; l=$link
  fi
  run_get "$mode" relay 1 "$f" "$l" "$((relay_mib * 1048576))" "${relay_at[$mode-s1]}"
  run_get "$mode" relay 4 "$f" "$l" "$((relay_mib * 1048576))" \
    "${relay_at[$mode-s1]}" "${relay_at[$mode-s2]}" "${relay_at[$mode-s3]}" "${relay_at[$mode-s4]}"
  stop_seeds "$mode"
done

# The direct path's other figures. (No TCP copy runs through the relays:
# they carry UDP only, and these machines have no traffic shaper to give a
# TCP path the same added delay.)
bytes=$((mib * 1048576))
ip netns exec "$tag-s1" socat -b 1048576 -u FILE:"$data/src/file.bin" TCP-LISTEN:5001,reuseaddr &
pids+=($!)
sleep 0.3
start=$(date +%s.%N)
ip netns exec "$tag-d" socat -b 1048576 -u TCP:"$(addr s1)":5001 CREATE:"$data/tcp.out"
end=$(date +%s.%N)
cmp -s "$data/src/file.bin" "$data/tcp.out" || echo "tcp copy differs"
rm -f "$data/tcp.out"
awk -v s="$start" -v e="$end" -v b="$bytes" -v res="$results" 'BEGIN {
  rate = b / 1048576 / (e - s);
  printf "tcp  socat -b 1048576    %7.1f MiB/s, %.2f s\n", rate, e - s;
  printf "socat %.1f\n", rate >> res }'

ip netns exec "$tag-s1" iperf3 -s -p 5201 >/dev/null 2>&1 &
pids+=($!)
sleep 0.3
iperf() {  # label, then iperf3 options
  local label=$1; shift
  ip netns exec "$tag-d" iperf3 -c "$(addr s1)" -p 5201 -t 5 -J "$@" >"$data/iperf.json"
  python3 - "$label" "$data/iperf.json" "$results" <<'EOF'
import json, sys
r = json.load(open(sys.argv[2]))["end"]
rate = r["sum_received"]["bits_per_second"] if "sum_received" in r else r["sum"]["bits_per_second"]
cpu = r.get("cpu_utilization_percent", {})
lost = r.get("sum", {}).get("lost_percent")
extra = f", {lost:.1f}% lost" if lost is not None else ""
# Reversed: the server beside seed 1 sends, the client in the downloader's
# namespace receives, as the file goes.
print(f"{sys.argv[1]:<24} {rate / 8 / 1048576:7.1f} MiB/s received{extra}, "
      f"CPU receiver {cpu.get('host_total', 0):.0f}%, sender {cpu.get('remote_total', 0):.0f}%")
with open(sys.argv[3], "a") as f:
    f.write(f"{sys.argv[1].replace(' ', '-')} {rate / 8 / 1048576:.1f}\n")
EOF
}
iperf "iperf3 tcp" -R
# The transfer's datagram: 1412 bytes of UDP payload; unlimited rate.
iperf "iperf3 udp 1412 B" -R -u -b 0 -l 1412

# The transfer's exchange alone (udp_window): windows of 1412-byte datagrams
# as segmented sends, each answered by 8-byte acknowledgements, with no
# file, checks or threads. Waiting as the transfer's net thread waits
# (polling while the waits are short) at the window a channel may have
# unacknowledged (12), it is the floor under the transfer's rate and CPU on
# this machine; sleeping at every wait it shows what the machine charges for
# a wake-up; at a window of 40 what the window size alone holds back.
for run in "12 poll" "12 sleep" "40 poll"; do
  set -- $run
  ip netns exec "$tag-d" "$window" ack 5003 "$2" >"$data/window-ack.log" 2>&1 &
  acker=$!
  pids+=("$acker")
  wait_line "$data/window-ack.log" '^LISTEN'
  sent=$(ip netns exec "$tag-s1" "$window" send "$(addr d)" 5003 "$mib" "$1" "$2")
  wait "$acker"
  awk -v w="$1" -v how="$2" -v g="$mib" -v s="$sent" -v res="$results" '/^ACKER/ {
    split(s, f, " "); sender = f[5] / (g / 1024); acker = $3 / (g / 1024);
    printf "exchange alone, window %-3s %-5s %7.1f MiB/s, CPU s/GiB sender %.2f, acknowledger %.2f\n",
           w, how, f[3], sender, acker;
    printf "window-%s-%s %.1f %.2f %.2f\n", w, how, f[3], sender, acker >> res }' "$data/window-ack.log"
done

# The aims, from the figures above (offloads on, direct path). A rate aim is
# judged on the whole download and on its rate from the first block on (the
# core takes a new seed up at its next one-second tick, which the streams it
# is compared with do not wait for).
awk '
  $1 == "on-direct-1-seed" || $1 == "on-direct-4-seeds" {
    k = $1; n[k]++; for (f = 2; f <= 5; f++) v[k, f, n[k]] = $f
  }
  $1 == "socat" { socat = $2 }
  $1 == "iperf3-tcp" { tcp = $2 }
  $1 == "iperf3-udp-1412-B" { udp = $2 }
  $1 == "window-12-poll" { floor = $2; floors = $3; floorr = $4 }
  function aim(text, ok) { printf "  %-66s %s\n", text, ok ? "met" : "not met" }
  function rate_aim(text, got, got_after, target) {
    aim(sprintf("%s (%.1f of %.1f)", text, got, target), got >= target);
    aim(sprintf("  from the first block on (%.1f of %.1f)", got_after, target), got_after >= target);
  }
  # The median of one field over the runs of one kind.
  function median(k, f,   m, i, j, t, a) {
    m = n[k]; for (i = 1; i <= m; i++) a[i] = v[k, f, i] + 0;
    for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2;
  }
  END {
    k = "on-direct-1-seed"; one = median(k, 2); cpu1d = median(k, 3); cpu1s = median(k, 4); one_after = median(k, 5);
    k = "on-direct-4-seeds"; four = median(k, 2); cpu4d = median(k, 3); cpu4s = median(k, 4); four_after = median(k, 5);
    printf "aims (offloads on, direct path; its figures the medians of %d runs):\n", n["on-direct-1-seed"];
    aim(sprintf("CPU s/GiB <= 2 at each end, 1 seed (%.2f, %.2f)", cpu1d, cpu1s), cpu1d <= 2 && cpu1s <= 2);
    aim(sprintf("CPU s/GiB <= 2 at each end, 4 seeds (%.2f, %.2f)", cpu4d, cpu4s), cpu4d <= 2 && cpu4s <= 2);
    rate_aim("1 seed >= 90% of iperf3 UDP", one, one_after, 0.9 * udp);
    rate_aim("1 seed >= 0.25x socat TCP copy", one, one_after, 0.25 * socat);
    rate_aim("1 seed >= 0.25x iperf3 TCP", one, one_after, 0.25 * tcp);
    aim(sprintf("4 seeds >= 1.5x 1 seed (%.1f of %.1f)", four, 1.5 * one), four >= 1.5 * one);
    aim(sprintf("  from the first block on (%.1f of %.1f)", four_after, 1.5 * one_after), four_after >= 1.5 * one_after);
    printf "  under one channel: its exchange alone, %.1f MiB/s at %.2f (sender) and %.2f CPU s/GiB\n",
           floor, floors, floorr;
  }' "$results"
