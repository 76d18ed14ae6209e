#!/usr/bin/env bash
# Throughput and connection rate through a velmora tunnel, beside what plain OpenSSH does over
# the same kind of connection to the same target:
#
#   client (vtb-c) 10.232.1.2 --veth-- 10.232.1.1 server (vtb-s, sshd) 10.232.2.1 --veth-- 10.232.2.2 target (vtb-t)
#
# The server does not forward packets: the target is reachable from the client only through ssh.
#
#   bulk, 100 MiB down and up:
#     tunnel  curl to the target through `velmora up` (global mode)
#     isolate curl started with `velmora run --persist` inside a second, isolate-mode tunnel that
#             runs beside the first (its namespace's only route is its own TUN device)
#     daemon  curl through a third tunnel, brought up by an ordinary user (uid 65534) through a
#             socket-activated velmora-netd, in a second client namespace (vtb-d, 10.232.3.2)
#             with a mount namespace of its own (/run, /etc and /usr/local of the bench's folder)
#     -W      the reference: `ssh -S CTL -W TARGET:PORT server` over a master connection, the
#             direct-tcpip channel every tunnelled TCP flow rides (the fair limit of one flow),
#             to and from the same target services: up the same request fed on stdin, down the
#             same answer from the target's sender
#     ssh-D   curl --socks5 through `ssh -N -D`, for the record
#   connection rate: 200 sequential HTTP requests, each on a new connection (small responses)
#     tunnel, isolate and daemon vs the reference, curl on the server itself asking the target
#     (the floor no tunnel can pass), and ssh-D for the record
#   set-up: the time from starting `up` to "tunnel is up", as root and through the daemon
#
# Rounds are interleaved (tunnel, isolate, daemon, -W, ssh-D, tunnel, ...); each figure's median
# and spread (min-max), then the ratios to the references, come last. The cipher is
# chacha20-poly1305 unless --cipher names another.
#
# With --real it measures instead what real applications do through the global-mode tunnel,
# beside ssh -D (reached through proxychains4, a SOCKS wrapper) and the bare channel (ssh -W over
# the master, one per connection through socat), rounds interleaved, quiet and then with the
# machine loaded (stress-ng --cpu N beside it, N = --load-cpus, default half the processors):
#   iperf3 upload, -P 8 and -R (download): throughput at the receiver, the sender's
#          retransmissions, and for -R how many of them the receiver reported as duplicates
#          (D-SACK: the original was reordered on the way, not lost)
#   wrk    1, 50 and 500 connections, with and without keep-alive: requests/s, p50 and p99, and
#          for the tunnel the SYNs the client's kernel had to send again
#   churn  10 cycles of 900 parallel short connections; velmora's RSS after the first and the
#          last (each read 6 s after its cycle, once memory has been given back)
# The tools it lacks (iperf3, wrk, stress-ng, proxychains4) it installs itself with apt-get.
#
# With --apps it compares instead a selected application of a local-mode tunnel (include_apps,
# one cgroup) with the same transfers through a global-mode tunnel, rounds alternating between
# the two, and times one apply-apps with 100 cgroups. It then runs in a private mount namespace
# with cgroup2 at /sys/fs/cgroup (the filter needs it; this does not touch the host's mounts).
#
#   usage: bench/tunnel_bench.sh [--rounds N] [--no-tunnel] [--no-isolate] [--no-daemon] [--apps] [--real] [--load-cpus N] [--cipher NAME] [--hold SECONDS]
#   (--hold keeps everything up after the figures, for a closer look)
#   environment: VELMORA_BENCH_PREFIX (namespace and link names, default vtb), VELMORA_BUILD_DIR (default ./build), VELMORA_BIN (a velmora already built: no build),
#                VELMORA_BENCH_LIMIT (seconds for the whole run, default 900)
#
# Runs as root. Everything lives in four network namespaces and one temporary folder, and all
# of it is removed on every way out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

rounds=5 use_tunnel=1 use_isolate=1 use_daemon=1 cipher=chacha20-poly1305@openssh.com hold=0 apps=0 real=0
load_cpus=$(( ($(nproc) + 1) / 2 ))
all_args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --no-tunnel) use_tunnel=0 use_isolate=0 use_daemon=0; shift ;;
    --no-isolate) use_isolate=0; shift ;;
    --no-daemon) use_daemon=0; shift ;;
    --apps) apps=1; shift ;;
    --real) real=1; shift ;;
    --load-cpus) load_cpus=$2; shift 2 ;;
    --cipher) cipher=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    -h|--help) sed -n '2,53p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "tunnel_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "tunnel_bench: run as root (it creates network namespaces)" >&2; exit 1; }
# --apps compares the two host modes alone.
[ $apps = 1 ] && use_isolate=0 use_daemon=0
# --real measures the global-mode tunnel alone.
[ $real = 1 ] && use_isolate=0 use_daemon=0
if [ $real = 1 ]; then
  need=()
  for t in iperf3:iperf3 wrk:wrk stress-ng:stress-ng proxychains4:proxychains4; do
    command -v "${t%%:*}" >/dev/null || need+=("${t#*:}")
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "tunnel_bench: installing ${need[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
fi
if [ $apps = 1 ] && [ -z "${VELMORA_BENCH_CGROUP2:-}" ]; then
  # The filter resolves cgroup v2 paths: a private mount of cgroup2 where it looks for them.
  export VELMORA_BENCH_CGROUP2=1
  exec unshare -m --propagation slave sh -c 'mount -t cgroup2 none /sys/fs/cgroup && exec bash "$0" "$@"' "$0" "${all_args[@]}"
fi

limit=${VELMORA_BENCH_LIMIT:-900}
size_mib=100
size=$((size_mib * 1048576))
requests=200

if [ $use_tunnel = 1 ] && [ -n "${VELMORA_BIN:-}" ]; then
  velmora=$VELMORA_BIN
elif [ $use_tunnel = 1 ]; then
  bash scripts/deps
  build=${VELMORA_BUILD_DIR:-$top/build}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j8 --target velmora >/dev/null
  velmora=$build/velmora
fi

# VELMORA_BENCH_PREFIX names the namespaces and links (default vtb), so that two runs can coexist.
pfx=${VELMORA_BENCH_PREFIX:-vtb}
C=$pfx-c S=$pfx-s T=$pfx-t D=$pfx-d
srv=10.232.1.1 cli=10.232.1.2 tgt=10.232.2.2
work=$(mktemp -d /tmp/velmora-tbench.XXXXXX)
chmod 755 "$work"
pids=()
up_pid= iso_pid= netd_up_pid= netd_pid= mnt_ns= watchdog=

cleanup() {
  local rc=$?
  set +e
  if [ $rc != 0 ] && [ -s "$work/up.log" ]; then
    say "velmora's log, last lines:"
    tail -n 30 "$work/up.log" | sed 's/^/  velmora | /' >&2
  fi
  trap - INT TERM
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  if [ -n "$iso_pid" ]; then
    kill -TERM "$iso_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$iso_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$iso_pid" 2>/dev/null
    wait "$iso_pid" 2>/dev/null
  fi
  if [ -n "$netd_up_pid" ]; then
    kill -TERM "$netd_up_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$netd_up_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$netd_up_pid" 2>/dev/null
    wait "$netd_up_pid" 2>/dev/null
  fi
  if [ -n "$netd_pid" ]; then
    kill -TERM "$netd_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$netd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$netd_pid" 2>/dev/null
    wait "$netd_pid" 2>/dev/null
  fi
  if [ -n "$up_pid" ]; then
    kill -TERM "$up_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$up_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$up_pid" 2>/dev/null
    wait "$up_pid" 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for ns in $C $S $T $D; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ -n "$mnt_ns" ]; then umount -l "$mnt_ns" 2>/dev/null; umount -l "$work/mnt" 2>/dev/null; fi
  rm -rf "/etc/netns/$C" "/etc/netns/$D" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'echo "tunnel_bench: stopped (time limit ${limit}s or SIGTERM)" >&2; exit 143' TERM
# The whole run is bounded: the watchdog sends us SIGTERM, and the trap cleans up.
# It also ends the client namespace's curl and ssh clients, which a trap would otherwise wait for.
( exec </dev/null >/dev/null 2>&1; trap 'kill $s; exit 0' TERM; sleep "$limit" & s=$!; wait $s
  kill -TERM $$
  for p in $(ip netns pids $C 2>/dev/null); do
    case $(cat /proc/$p/comm 2>/dev/null) in curl|ssh|timeout|velmora) kill "$p" ;; esac
  done
  for p in $(ip netns pids $D 2>/dev/null); do
    case $(cat /proc/$p/comm 2>/dev/null) in curl|ssh|timeout|velmora) kill "$p" ;; esac
  done ) &
watchdog=$!

say() { printf '%s\n' "$*" >&2; }
now() { date +%s.%N; }
inc() { ip netns exec $C "$@"; }   # run in the client namespace
ind() { ip netns exec $D "$@"; }   # run in the daemon client's namespace
# `ip netns exec` remounts /sys, which hides the private cgroup2 mount: --apps enters with nsenter.
[ $apps = 1 ] && inc() { nsenter --net=/run/netns/$C -- "$@"; }

# ---------------------------------------------------------------------------------------------
say "setting up namespaces, sshd and target services in $work"
for ns in $C $S $T $D; do ip netns del "$ns" 2>/dev/null || true; ip netns add "$ns"; done
ip link add $pfx-c0 type veth peer name $pfx-s0
ip link set $pfx-c0 netns $C
ip link set $pfx-s0 netns $S
ip link add $pfx-s1 type veth peer name $pfx-t0
ip link set $pfx-s1 netns $S
ip link set $pfx-t0 netns $T
ip -n $C addr add $cli/24 dev $pfx-c0
ip -n $S addr add $srv/24 dev $pfx-s0
ip -n $S addr add 10.232.2.1/24 dev $pfx-s1
ip -n $T addr add $tgt/24 dev $pfx-t0
for pair in "$C $pfx-c0" "$S $pfx-s0" "$S $pfx-s1" "$T $pfx-t0"; do set -- $pair; ip -n "$1" link set "$2" up; done
# The daemon client: a second client namespace on its own link to the server.
ip link add $pfx-d0 type veth peer name $pfx-s2
ip link set $pfx-d0 netns $D
ip link set $pfx-s2 netns $S
ip -n $D addr add 10.232.3.2/24 dev $pfx-d0
ip -n $S addr add 10.232.3.1/24 dev $pfx-s2
ip -n $D link set $pfx-d0 up
ip -n $S link set $pfx-s2 up
for ns in $C $S $T $D; do ip -n $ns link set lo up; done
ip -n $D route add default via 10.232.3.1 metric 100
# The client's default route has a metric, as on hosts configured by DHCP or NetworkManager;
# the tunnel's own default route (metric 1) must win over it.
ip -n $C route add default via $srv metric 100
ip -n $T route add default via 10.232.2.1
ip netns exec $S sysctl -qw net.ipv4.ip_forward=0
# The client's own resolver file, so nothing here can touch the host's.
mkdir -p "/etc/netns/$C" "/etc/netns/$D"
echo "nameserver $srv" >"/etc/netns/$C/resolv.conf"
echo "nameserver $srv" >"/etc/netns/$D/resolv.conf"

head -c $size /dev/urandom >"$work/payload.bin"
# The same upload as curl's, for the -W reference that is fed it on stdin.
{ printf 'POST /sink HTTP/1.0\r\nContent-Length: %d\r\n\r\n' $size; cat "$work/payload.bin"; } >"$work/post.bin"

# Target services: a small responder of our own (a shell per connection would cost the target
# several milliseconds per request and hide what the paths under test cost).
c++ -O2 -pthread -o "$work/http_target" bench/http_target.cpp
serve() {  # mode, port, arguments
  ip netns exec $T "$work/http_target" "$@" </dev/null >/dev/null 2>>"$work/target.log" &
  pids+=($!)
}
serve big 8080 "$work/payload.bin"
serve small 8081
serve sink 8082
serve one 8083
serve keep 8084

mkdir -p "$work/ssh" "$work/server"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/id_ed25519"
cp "$work/ssh/id_ed25519.pub" "$work/ssh/authorized_keys"
cat >"$work/ssh/sshd_config" <<CFG
ListenAddress $srv:22
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
StrictModes no
MaxSessions 100
MaxStartups 100
CFG
ip netns exec $S /usr/sbin/sshd -D -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" </dev/null &
pids+=($!)
echo "$srv $(cut -d' ' -f1-2 "$work/ssh/host_key.pub")" >"$work/ssh/known_hosts"

# One client configuration for every ssh here, velmora's included: same cipher everywhere.
cat >"$work/ssh/config" <<CFG
Host server $srv
  HostName $srv
  User root
  IdentityFile $work/ssh/id_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile $work/ssh/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
${cipher:+  Ciphers $cipher}
CFG
sshc=(ssh -F "$work/ssh/config")

for _ in $(seq 100); do inc bash -c ": </dev/tcp/$srv/22" 2>/dev/null && break; sleep 0.1; done
inc timeout 5 curl -s -o /dev/null "http://$tgt:8081/" 2>/dev/null &&
  { say "tunnel_bench: the target is reachable from the client without ssh"; exit 1; }

# Raw channel: a master connection that every `ssh server cat` rides on.
inc "${sshc[@]}" -M -S "$work/ssh/ctl" -N -f server
raw=("${sshc[@]}" -S "$work/ssh/ctl")
used_cipher=$(inc timeout 10 "${sshc[@]}" -v server true 2>&1 | sed -n 's/.*kex: server->client cipher: \([^ ]*\).*/\1/p' | head -1)

# ssh -D: its own connection, as a user would run it.
socks=127.0.0.1:1080
inc "${sshc[@]}" -N -D $socks server </dev/null 2>>"$work/ssh-D.log" &
pids+=($!)
for _ in $(seq 100); do inc bash -c ": </dev/tcp/127.0.0.1/1080" 2>/dev/null && break; sleep 0.1; done

if [ $use_tunnel = 1 ]; then
  cat >"$work/bench.toml" <<TOML
host = "root@$srv"
identity_file = "$work/ssh/id_ed25519"
ssh_args = ["-F", "$work/ssh/config"]
mode = "global"
ipv6 = "off"
dns_mode = "off"
helper_path = "$work/server/velmora"
state_dir = "$work/state"
TOML
  sed -e 's/^mode = .*/mode = "local"/' "$work/bench.toml" >"$work/local.toml"
  echo "include_apps = [\"$pfx-bench.slice/app.scope\"]" >>"$work/local.toml"
fi

tunnel_up() {  # profile
  rm -f "$work/state/state.json"
  say "velmora up ($(sed -n 's/^mode = //p' "$1")) in the client namespace"
  up_t0=$(now) up_secs=
  # Started directly (not through the shell function), so $! is velmora itself.
  if [ $apps = 1 ]; then
    nsenter --net=/run/netns/$C -- "$velmora" up --profile-file "$1" </dev/null >"$work/up.log" 2>&1 &
  else
    ip netns exec $C "$velmora" up --profile-file "$1" </dev/null >"$work/up.log" 2>&1 &
  fi
  up_pid=$!
  for _ in $(seq 1500); do
    grep -qs 'tunnel is up' "$work/up.log" && { up_secs=$(awk -v a="$up_t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'); break; }
    kill -0 "$up_pid" 2>/dev/null || break
    sleep 0.02
  done
  for _ in $(seq 300); do
    grep -qs '"ready": true' "$work/state/state.json" && break
    kill -0 "$up_pid" 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -qs '"ready": true' "$work/state/state.json"; then
    sed 's/^/  velmora | /' "$work/up.log" >&2
    say "tunnel_bench: the tunnel did not come up"
    exit 1
  fi
}
tunnel_down() {
  kill -TERM "$up_pid" 2>/dev/null
  wait "$up_pid" 2>/dev/null || true
  up_pid=
}
if [ $use_tunnel = 1 ]; then
  [ $apps = 1 ] || tunnel_up "$work/bench.toml"
fi

if [ $use_isolate = 1 ]; then
  # The same server and cipher; its own state folder and helper path. Its DNS server is given,
  # so nothing is asked of the server's resolver.
  cat >"$work/isolate.toml" <<TOML
host = "root@$srv"
identity_file = "$work/ssh/id_ed25519"
ssh_args = ["-F", "$work/ssh/config"]
mode = "isolate"
ipv6 = "off"
dns_server = "$tgt"
helper_path = "$work/server/velmora-isolate"
state_dir = "$work/isolate-state"
TOML
  say "velmora up in isolate mode beside it"
  inc "$velmora" up --profile-file "$work/isolate.toml" </dev/null >"$work/isolate-up.log" 2>&1 &
  iso_pid=$!
  for _ in $(seq 300); do
    grep -qs '"ready": true' "$work/isolate-state/state.json" && break
    kill -0 "$iso_pid" 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -qs '"ready": true' "$work/isolate-state/state.json"; then
    sed 's/^/  velmora | /' "$work/isolate-up.log" >&2
    say "tunnel_bench: the isolate tunnel did not come up"
    exit 1
  fi
fi
if [ $use_daemon = 1 ]; then
  # The host of an ordinary user: velmora-netd installed (the executable, its version and the
  # allowed uid), /run/velmora for its socket, the namespace's own resolver; all of it in a
  # mount namespace of the bench's folder, so the real /run, /etc and /usr/local stay untouched.
  say "velmora-netd and an ordinary user's up in $D"
  mkdir -p "$work/mnt" "$work/run/velmora" "$work/usr-up/libexec" "$work/usr-work"
  chmod 755 "$work/run" "$work/run/velmora"
  cp -a /etc "$work/etc"
  rm -f "$work/etc/resolv.conf"; : >"$work/etc/resolv.conf"
  mkdir -p "$work/etc/velmora"; echo 65534 >"$work/etc/velmora/netd.uid"; echo 0.12.0 >"$work/etc/velmora/netd.version"
  cp "$velmora" "$work/usr-up/libexec/velmora-netd"; chmod 755 "$work/usr-up/libexec/velmora-netd"
  mount --bind "$work/mnt" "$work/mnt"; mount --make-private "$work/mnt"
  mnt_ns=$work/mnt/ns; : >"$mnt_ns"
  unshare --mount="$mnt_ns" --propagation private true
  inm() { nsenter --mount="$mnt_ns" --net=/run/netns/$D -- "$@"; }
  inm mount --bind "/etc/netns/$D/resolv.conf" "$work/etc/resolv.conf"
  inm mount --rbind "$work/etc" /etc
  inm mount --bind "$work/run" /run
  inm mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$work/usr-up,workdir=$work/usr-work" /usr/local
  inm mount -t sysfs sysfs /sys
  # systemd's part: the socket (mode 0666, as the socket unit sets it) handed over as fd 3.
  inm env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NO_COLOR=1 systemd-socket-activate \
    -l /run/velmora/netd.sock /usr/local/libexec/velmora-netd netd serve </dev/null >"$work/netd.log" 2>&1 &
  netd_pid=$!
  for _ in $(seq 100); do [ -S "$work/run/velmora/netd.sock" ] && break; sleep 0.05; done
  chmod 666 "$work/run/velmora/netd.sock"
  # The user's own files.
  mkdir -p "$work/user/run"; chmod 700 "$work/user/run"
  cp "$work/ssh/id_ed25519" "$work/user/id_ed25519"
  chown -R 65534:65534 "$work/user"
  cat >"$work/netd.toml" <<TOML
host = "root@$srv"
identity_file = "$work/user/id_ed25519"
ssh_args = ["-F", "$work/ssh/config"]
mode = "global"
ipv6 = "off"
dns_mode = "off"
helper_path = "$work/server/velmora-netd-user"
TOML
  chmod 644 "$work/netd.toml"
  netd_t0=$(now)
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/user" XDG_RUNTIME_DIR="$work/user/run" NO_COLOR=1 \
    nsenter --mount="$mnt_ns" --net=/run/netns/$D -- setpriv --reuid 65534 --regid 65534 --clear-groups -- \
    "$velmora" up --profile-file "$work/netd.toml" </dev/null >"$work/netd-up.log" 2>&1 &
  netd_up_pid=$!
  for _ in $(seq 1500); do
    grep -qs 'tunnel is up' "$work/netd-up.log" && { netd_up_secs=$(awk -v a="$netd_t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'); break; }
    kill -0 "$netd_up_pid" 2>/dev/null || break
    sleep 0.02
  done
  if [ -z "${netd_up_secs:-}" ]; then
    sed 's/^/  velmora | /' "$work/netd-up.log" >&2
    sed 's/^/  velmora-netd | /' "$work/netd.log" >&2
    say "tunnel_bench: the tunnel through velmora-netd did not come up"
    exit 1
  fi
fi
daemon_client=(ind)
in_daemon() { local f; client=("${daemon_client[@]}"); f=$("$@") || { client=(inc); return 1; }; client=(inc); echo "$f"; }

# How a client command runs: in the client namespace, or started inside the isolate tunnel.
client=(inc)
iso_run() { inc "$velmora" run --persist --profile-file "$work/isolate.toml" "$@" 2>>"$work/isolate-run.log"; }
isolate_client=(iso_run)

# ---------------------------------------------------------------------------------------------
# One measurement each: prints MiB/s, or fails.
mibps() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN { printf "%.1f", b / 1048576 / (t1 - t0) }'; }

curl_down() {  # extra curl arguments
  local t0 t1 n
  t0=$(now)
  n=$("${client[@]}" curl -s -m 300 "$@" -o /dev/null -w '%{size_download}' "http://$tgt:8080/big") || true
  t1=$(now)
  [ "$n" = $size ] || { [ "$hold" -gt 0 ] && { say "holding ${hold}s after a failure"; sleep "$hold"; }; say "download: got ${n:-nothing} of $size bytes"; return 1; }
  mibps $size "$t0" "$t1"
}
# The upload streams the file as it sends (-T), as the -W reference is fed it on stdin:
# `--data-binary @file` would first read all 100 MiB into curl's memory (about 90 ms here, a
# third of the whole transfer) and count that time against the tunnel.
curl_up() {
  local t0 t1 n
  t0=$(now)
  n=$("${client[@]}" curl -s -m 300 "$@" -X POST -H 'Expect:' -T "$work/payload.bin" "http://$tgt:8082/sink") || true
  t1=$(now)
  [ "$n" = $size ] || { say "upload: the sink got ${n:-nothing} of $size bytes"; return 1; }
  mibps $size "$t0" "$t1"
}
# The references: the direct-tcpip channel every tunnelled TCP flow rides (`ssh -W` over the
# master), to and from the same target services as the tunnel's curl, the same bytes.
chan_down() {
  local t0 t1 n
  t0=$(now)
  # Its stdin stays open after the request: an end of input would end the channel at once.
  n=$(inc timeout 300 "${raw[@]}" -W $tgt:8080 server < <(printf 'GET /big HTTP/1.0\r\n\r\n'; exec sleep 300) | wc -c) || true
  t1=$(now)
  [ "${n:-0}" -gt $size ] || { say "-W download: got ${n:-nothing} bytes of $size and a head"; return 1; }
  mibps $size "$t0" "$t1"
}
chan_up() {
  local t0 t1 n
  t0=$(now)
  n=$(inc timeout 300 "${raw[@]}" -W $tgt:8082 server <"$work/post.bin" | tail -c 20) || true
  t1=$(now)
  [ "${n##*$'\n'}" = $size ] || { say "-W upload: the sink got ${n:-nothing} of $size bytes"; return 1; }
  mibps $size "$t0" "$t1"
}

# 200 requests, one new connection each; prints requests per second.
# Also leaves per-request connect / first byte / total times (ms) in $work/rate.<label>.
rate() {  # label, port, client|server, extra curl arguments
  local label=$1 port=$2 t0 t1 ok; shift 2
  local -a pre=()
  [ "$1" = server ] && pre=(ip netns exec $S) || pre=("${client[@]}")
  shift
  t0=$(now)
  "${pre[@]}" curl -s -m 120 "$@" -H 'Connection: close' \
    -w '\n%{http_code} %{time_connect} %{time_starttransfer} %{time_total}\n' \
    "http://$tgt:$port/r[1-$requests]" >"$work/rate.out"
  t1=$(now)
  ok=$(grep -c '^200 ' "$work/rate.out" || true)
  [ "$ok" = $requests ] || { say "$label: $ok of $requests requests answered"; return 1; }
  awk '/^200 / { printf "%.2f %.2f %.2f\n", $2*1000, $3*1000, $4*1000 }' "$work/rate.out" >>"$work/rate.$label"
  awk -v n=$requests -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f", n / (t1 - t0) }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2] + v[NR/2+1]) / 2 }'; }
record() { echo "$2" >>"$work/fig.$1"; }
med() { [ -s "$work/fig.$1" ] && median <"$work/fig.$1" || echo "-"; }
last() { [ -s "$work/fig.$1" ] && tail -1 "$work/fig.$1" || echo "-"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

if [ $apps = 1 ]; then
  [ $use_tunnel = 1 ] || { say "tunnel_bench: --apps needs the tunnel"; exit 2; }
  cg=/sys/fs/cgroup/$pfx-bench.slice
  mkdir -p "$cg/app.scope"
  # A process of the selected application: it joins the cgroup, then runs the command.
  inapp() { nsenter --net=/run/netns/$C -- sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg/app.scope" "$@"; }
  cleanup_cgroups() { for d in "$cg"/*/ "$cg"; do [ -d "$d" ] && rmdir "$d" 2>/dev/null; done; }
  trap 'rc=$?; cleanup_cgroups; (exit $rc); cleanup' EXIT
  echo "velmora apps bench: $rounds rounds alternating global and local mode, ${size_mib} MiB bulk, $requests new-connection requests"
  echo "ssh cipher: ${used_cipher:-unknown}; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  printf '%-6s %-9s %12s %12s\n' round what global local-app
  for r in $(seq "$rounds"); do
    for m in global local; do
      if [ $m = global ]; then tunnel_up "$work/bench.toml"; client=(inc); else tunnel_up "$work/local.toml"; client=(inapp); fi
      curl_down >/dev/null   # warm-up of this tunnel
      record ${m}_down "$(curl_down)"
      record ${m}_up "$(curl_up)"
      record ${m}_rate "$(rate ${m}_rate 8083 client)"
      tunnel_down
    done
    for k in down up rate; do
      printf '%-6s %-9s %12s %12s\n' "$r" "$k" "$(tail -1 "$work/fig.global_$k")" "$(tail -1 "$work/fig.local_$k")"
    done
  done
  # One apply-apps with 100 cgroups against the local tunnel, five times.
  tunnel_up "$work/local.toml"
  list=$pfx-bench.slice/app.scope
  for i in $(seq 99); do mkdir -p "$cg/c$i.scope"; list="$list,$pfx-bench.slice/c$i.scope"; done
  for i in $(seq 5); do
    t0=$(now)
    inc "$velmora" apply-apps --socket "$work/state/control.sock" --include "$list" >/dev/null
    t1=$(now)
    record apply "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')"
  done
  tunnel_down
  echo
  echo "medians                     global   local-app   local/global"
  for k in down up rate; do
    unit="MiB/s"; [ $k = rate ] && unit="req/s"
    printf '%-20s %12s %11s %14s\n' "$k $unit" "$(med global_$k)" "$(med local_$k)" "$(ratio "$(med local_$k)" "$(med global_$k)")"
  done
  echo "apply-apps with 100 cgroups: median $(med apply) ms (of 5)"
  echo
  echo "target: a selected application in local mode >= 0.95 x global mode, bulk and new connections"
  exit 0
fi

if [ $real = 1 ]; then
  [ $use_tunnel = 1 ] || { say "tunnel_bench: --real needs the tunnel"; exit 2; }
  ip netns exec $T iperf3 -s -D -p 5201 --logfile "$work/iperf-server.log"
  # ssh -D for applications that know no SOCKS: proxychains4.
  printf 'strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 1080\n' >"$work/proxychains.conf"
  viasocks=(proxychains4 -q -f "$work/proxychains.conf")
  # The bare channel: one ssh -W over the master per connection.
  printf '#!/bin/sh\nexec ssh -F %s/ssh/config -S %s/ssh/ctl -W %s:5201 server\n' "$work" "$work" $tgt >"$work/channel.sh"
  chmod 755 "$work/channel.sh"
  inc socat -b 262144 TCP-LISTEN:5202,bind=127.0.0.1,fork,reuseaddr EXEC:"$work/channel.sh" \
    </dev/null 2>>"$work/socat.log" &
  pids+=($!)
  for _ in $(seq 100); do inc bash -c ": </dev/tcp/127.0.0.1/5202" 2>/dev/null && break; sleep 0.1; done
  real_paths=(tunnel socks channel)
  # Segments that receivers reported back to the target's senders as received twice (D-SACK):
  # a retransmission that was not needed, its original late, not lost. Only downloads: there the
  # target's iperf3 is the one bulk sender of its namespace; upward, the client's namespace also
  # holds ssh's own connection and the tunnel's loopback sockets into ssh.
  duplicates() { ip netns exec $T nstat -asz TcpExtTCPDSACKRecvSegs | awk '$1 == "TcpExtTCPDSACKRecvSegs" { print $2 }'; }
  # Prints "Gbit/s retransmissions duplicates": throughput at the receiver, retransmissions of
  # the sender, and for a download how many of them came back as duplicates ("-" upward).
  iperf() {  # path, iperf3 arguments
    local path=$1 out dup=- d0=; shift
    local -a cmd
    case $path in
      tunnel) cmd=(inc iperf3 -c $tgt) ;;
      socks) cmd=(inc "${viasocks[@]}" iperf3 -c $tgt) ;;
      channel) cmd=(inc iperf3 -c 127.0.0.1 -p 5202) ;;
    esac
    [[ " $* " == *" -R "* ]] && d0=$(duplicates)
    out=$("${cmd[@]}" -t 4 -J "$@" 2>/dev/null) || true
    [ -n "$d0" ] && dup=$(($(duplicates) - d0))
    python3 -c 'import json, sys
try:
    e = json.loads(sys.argv[1])["end"]
    print("%.2f %d %s" % (e["sum_received"]["bits_per_second"] / 1e9, e["sum_sent"].get("retransmits", 0), sys.argv[2]))
except Exception:
    print("- - -")' "$out" "$dup"
  }
  synretrans() { inc nstat -asz TcpExtTCPSynRetrans | awk '$1 == "TcpExtTCPSynRetrans" { print $2 }'; }
  # Prints "requests/s p50-ms p99-ms SYNs-sent-again".
  wrkrun() {  # path, connections, keep|close
    local path=$1 c=$2 t=$2 s0 s1 out
    [ "$t" -gt 4 ] && t=4
    local -a cmd=(inc) hdr=()
    [ "$path" = socks ] && cmd=(inc "${viasocks[@]}")
    [ "$3" = close ] && hdr=(-H 'Connection: close')
    s0=$(synretrans)
    out=$("${cmd[@]}" wrk -t$t -c$c -d4s --timeout 5s --latency "${hdr[@]}" "http://$tgt:8084/" 2>&1) || true
    s1=$(synretrans)
    echo "$out" | awk -v syn=$((s1 - s0)) '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
      $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } $1 == "Requests/sec:" { r = $2 }
      END { if (r == "") print "- - - -"; else printf "%.0f %.2f %.2f %d\n", r, p50, p99, syn }'
  }
  stress=
  stop_load() { [ -n "$stress" ] && { kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null; stress=; }; return 0; }
  trap 'rc=$?; stop_load; (exit $rc); cleanup' EXIT
  echo "velmora real-application bench: $rounds rounds; loaded = stress-ng --cpu $load_cpus; $(nproc) processors"
  echo "ssh cipher: ${used_cipher:-unknown}; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "the machine is shared: compare the ratios and medians of one run, not absolute figures"
  for r in $(seq "$rounds"); do
    for load in quiet loaded; do
      if [ $load = loaded ]; then stress-ng --cpu "$load_cpus" --timeout 900s >/dev/null 2>&1 & stress=$!; sleep 1; fi
      for kind in up:"" p8:"-P 8" down:"-R"; do
        k=${kind%%:*}
        for path in "${real_paths[@]}"; do
          # shellcheck disable=SC2086
          set -- $(iperf $path ${kind#*:})
          record "ipg_${k}_${path}_$load" "$1"; record "ipr_${k}_${path}_$load" "$2"
          [ "$3" = - ] || record "ipd_${k}_${path}_$load" "$3"
        done
        line=()
        for path in "${real_paths[@]}"; do
          line+=("$(last ipg_${k}_${path}_$load)" "$(last ipr_${k}_${path}_$load)")
          [ $k = down ] && line+=("$(last ipd_${k}_${path}_$load)") || line+=(-)
        done
        printf '%-3s %-7s iperf3 %-5s Gbit/s (retr, dup):  tunnel %s (%s, %s)  ssh-D %s (%s, %s)  channel %s (%s, %s)\n' \
          "$r" $load $k "${line[@]}"
      done
      for c in 1 50 500; do
        for ka in keep close; do
          for path in tunnel socks; do
            set -- $(wrkrun $path $c $ka)
            record "wr_${c}_${ka}_${path}_$load" "$1"; record "w50_${c}_${ka}_${path}_$load" "$2"
            record "w99_${c}_${ka}_${path}_$load" "$3"; record "wsyn_${c}_${ka}_${path}_$load" "$4"
          done
        done
      done
      stop_load
    done
  done
  # Churn, once: velmora's RSS after the first and after the tenth cycle.
  cat >"$work/churn.py" <<'PY'
import asyncio, sys, time
host, port, n, cycles, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
async def one():
    r, w = await asyncio.open_connection(host, port)
    w.write(b"GET / HTTP/1.0\r\n\r\n")
    await w.drain()
    await r.read()
    w.close()
async def main():
    for c in range(cycles):
        res = await asyncio.gather(*[one() for _ in range(n)], return_exceptions=True)
        failed = sum(1 for x in res if isinstance(x, Exception))
        await asyncio.sleep(6)
        print(c + 1, rss(), failed, flush=True)
asyncio.run(main())
PY
  rss0=$(awk '/^VmRSS/ { print $2 }' /proc/$up_pid/status)
  : >"$work/churn.out"
  [ "$rounds" -gt 0 ] && inc prlimit --nofile=20000 python3 "$work/churn.py" $tgt 8083 900 10 $up_pid >"$work/churn.out"
  echo
  echo "medians                                 tunnel      ssh-D    channel   tunnel/ssh-D  (retransmissions, of them duplicates: tunnel ssh-D channel; tunnel <= 2 x ssh-D)"
  for load in quiet loaded; do
    for k in up p8 down; do
      t=$(med ipg_${k}_tunnel_$load) d=$(med ipg_${k}_socks_$load) w=$(med ipg_${k}_channel_$load)
      printf 'iperf3 %-5s %-7s Gbit/s %12s %10s %10s %14s   %s (%s) %s (%s) %s (%s)\n' $k $load "$t" "$d" "$w" "$(ratio "$t" "$d")" \
        "$(med ipr_${k}_tunnel_$load)" "$(med ipd_${k}_tunnel_$load)" "$(med ipr_${k}_socks_$load)" \
        "$(med ipd_${k}_socks_$load)" "$(med ipr_${k}_channel_$load)" "$(med ipd_${k}_channel_$load)"
    done
  done
  echo
  echo "wrk                      tunnel: req/s   p50 ms   p99 ms  SYNs again     ssh-D: req/s   p50 ms   p99 ms   req/s tunnel/ssh-D"
  for load in quiet loaded; do
    for c in 1 50 500; do
      for ka in keep close; do
        t=$(med wr_${c}_${ka}_tunnel_$load) d=$(med wr_${c}_${ka}_socks_$load)
        printf '%-7s %3s conns %-5s %11s %8s %8s %11s %16s %8s %8s %14s\n' $load $c $ka "$t" \
          "$(med w50_${c}_${ka}_tunnel_$load)" "$(med w99_${c}_${ka}_tunnel_$load)" "$(med wsyn_${c}_${ka}_tunnel_$load)" \
          "$d" "$(med w50_${c}_${ka}_socks_$load)" "$(med w99_${c}_${ka}_socks_$load)" "$(ratio "$t" "$d")"
      done
    done
  done
  echo
  first=$(awk 'NR == 1 { print $2 }' "$work/churn.out") last=$(awk 'END { print $2 }' "$work/churn.out")
  failed=$(awk '{ s += $3 } END { print s + 0 }' "$work/churn.out")
  echo "churn, 10 x 900 connections: RSS ${rss0} kB before, ${first} kB after the first cycle, ${last} kB after the tenth: $(ratio "$last" "$first") x (target <= 1.10); $failed connections failed"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "targets: tunnel retransmissions <= 2 x ssh-D's and throughput >= ssh-D's in each iperf3 line; no SYN sent again"
  if [ "$hold" -gt 0 ]; then
    say "holding for ${hold}s: namespaces $C $S $T, folder $work, socks $socks, up pid ${up_pid:--}"
    sleep "$hold" & wait $! || true
  fi
  exit 0
fi

# Warm-up: caches, the helper's first connections, and the ssh -D forward.
curl_down --socks5 $socks >/dev/null
[ $use_tunnel = 1 ] && curl_down >/dev/null
if [ $use_isolate = 1 ]; then client=("${isolate_client[@]}"); curl_down >/dev/null; client=(inc); fi
if [ $use_daemon = 1 ]; then in_daemon curl_down >/dev/null; fi
# In the isolate tunnel: the same measurement, started with `velmora run`.
in_isolate() { local f; client=("${isolate_client[@]}"); f=$("$@") || { client=(inc); return 1; }; client=(inc); echo "$f"; }

echo "velmora tunnel bench: $rounds rounds, ${size_mib} MiB bulk, $requests new-connection requests"
echo "ssh cipher: ${used_cipher:-unknown}; $(nproc) processors; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
# The reference of each figure: -W (the channel a tunnelled flow rides) for bulk, the server's
# own fetch from the target for new connections; ssh -D is there for the record.
printf '%-6s %-9s %10s %10s %10s %10s %10s\n' round what tunnel isolate daemon reference ssh-D
for r in $(seq "$rounds"); do
  for dir in down up; do
    t=- i=- n=- w=- d=-
    if [ $use_tunnel = 1 ]; then t=$(curl_$dir); record tun_$dir "$t"; fi
    if [ $use_isolate = 1 ]; then i=$(in_isolate curl_$dir); record iso_$dir "$i"; fi
    if [ $use_daemon = 1 ]; then n=$(in_daemon curl_$dir); record netd_$dir "$n"; fi
    w=$(chan_$dir); record ref_$dir "$w"
    d=$(curl_$dir --socks5 $socks); record socks_$dir "$d"
    printf '%-6s %-9s %10s %10s %10s %10s %10s  MiB/s (reference: ssh -W)\n' "$r" "$dir" "$t" "$i" "$n" "$w" "$d"
  done
  for kind in split:8081 one:8083; do
    k=${kind%:*} port=${kind#*:} t=- i=- n=-
    if [ $use_tunnel = 1 ]; then t=$(rate tunnel_$k $port client); record tun_rate_$k "$t"; fi
    if [ $use_isolate = 1 ]; then i=$(in_isolate rate isolate_$k $port client); record iso_rate_$k "$i"; fi
    if [ $use_daemon = 1 ]; then n=$(in_daemon rate daemon_$k $port client); record netd_rate_$k "$n"; fi
    f=$(rate direct_$k $port server); record ref_rate_$k "$f"
    d=$(rate socks_$k $port client --socks5 $socks); record socks_rate_$k "$d"
    printf '%-6s %-9s %10s %10s %10s %10s %10s  req/s (reference: the server itself)\n' "$r" "req-$k" "$t" "$i" "$n" "$f" "$d"
  done
done

# "median (min-max)" of a figure.
spread() {
  [ -s "$work/fig.$1" ] || { echo -; return; }
  printf '%s (%s-%s)' "$(med "$1")" "$(sort -g "$work/fig.$1" | head -1)" "$(sort -g "$work/fig.$1" | tail -1)"
}
echo
echo "medians (min-max) over $rounds rounds"
printf '%-22s %-20s %-20s %-20s %-20s %-20s\n' figure tunnel isolate daemon reference ssh-D
for f in down:"bulk down MiB/s" up:"bulk up MiB/s" rate_split:"req/s, split" rate_one:"req/s, one"; do
  k=${f%%:*}
  printf '%-22s %-20s %-20s %-20s %-20s %-20s\n' "${f#*:}" "$(spread tun_$k)" "$(spread iso_$k)" "$(spread netd_$k)" "$(spread ref_$k)" "$(spread socks_$k)"
done
echo
echo "ratios of the medians       tunnel/reference  isolate/tunnel  daemon/tunnel  tunnel/ssh-D   target"
for f in down:"bulk down":0.9 up:"bulk up":0.9 rate_split:"req/s, split":0.7 rate_one:"req/s, one":0.7; do
  k=${f%%:*} rest=${f#*:}; label=${rest%:*} want=${rest##*:}
  t=$(med tun_$k)
  printf '%-28s %16s %15s %14s %13s   tunnel >= %s x reference, isolate and daemon >= 0.9 x tunnel\n' "$label" \
    "$(ratio "$t" "$(med ref_$k)")" "$(ratio "$(med iso_$k)" "$t")" "$(ratio "$(med netd_$k)" "$t")" "$(ratio "$t" "$(med socks_$k)")" "$want"
done
echo "references: bulk \`ssh -S CTL -W $tgt:PORT server\` over the master (up fed on stdin, down from the target's sender);"
echo "  new connections: curl run on the server itself to the target (the floor no tunnel can pass)"
echo "up to \"tunnel is up\" (s): root ${up_secs:--}, through velmora-netd ${netd_up_secs:--}"
echo "  split: answer head and body in two writes; one: a single write"
echo
# Per-request spread: a stall that hits only some requests shows in p90 and the mean.
stats() { sort -g | awk '{ v[NR] = $1; s += $1 } END { if (NR) printf "%6.2f %6.2f %6.2f", v[int((NR+1)/2)], v[int(NR*0.9+0.5)], s/NR }'; }
echo "per request (ms)            first byte: median p90  mean     total: median p90  mean"
for l in tunnel isolate daemon socks direct; do
  for k in split one; do
    f=$work/rate.${l}_$k
    [ -s "$f" ] || continue
    printf '  %-26s %s %s\n' "$l, $k" "$(cut -d' ' -f2 "$f" | stats)" "        $(cut -d' ' -f3 "$f" | stats)"
  done
done
if [ "$hold" -gt 0 ]; then
  # For looking closer (strace, ss) while everything is still up.
  say "holding for ${hold}s: namespaces $C $S $T, folder $work, socks $socks, up pid ${up_pid:--}"
  sleep "$hold" & wait $! || true
fi
