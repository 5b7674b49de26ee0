# Simulated servers for the fleet test, sourced by run-fleet-test.
#
# Each server is an sshd on its own loopback port, started by tvsandbox in a
# private mount namespace over its own throw-away tree: /opt/telvar,
# /var/opt/telvar, /usr/sbin (the utility, telvar-nvram and the stand-in
# flasher, the network stand-ins), /etc/init.d, /tmp and /run are the
# tree's, root's home /root is the tree's home/ (no login script of this
# machine runs on every SSH command), and the simulated machine is the
# tree's sim/ (MIVO_SIM_DIR, set for every session by the sshd
# configuration). The servers share the host's /usr and /var/lib/dpkg:
# nothing may ever be installed on them.
#
# The programs come from a copy of the build in $work/programs, which every
# server keeps reachable: a build tree under /tmp is hidden by the servers'
# own /tmp.
#
# A server's network service (/etc/init.d/network, the utility's) really
# cuts its connections, as a network restart does on a real server: "stop"
# ends every sshd process of the server (the listener and every session)
# and keeps new connections refused until "start" (the tree's ssh/down);
# "start" brings sshd back unless the test keeps the server down
# (ssh/stay-down: a server that never comes back). With ssh/keep-connections
# it only records its calls, as the standard stand-in does (bench/fleet
# measures the cut against that).
#
# Needs: $work (the test's directory), $build (bin/tvsandbox, ...).

server_pids=()
server_trees=()
# The mount namespace of each server, noted while the server is known to be
# running: a process ID looked up only at teardown may already belong to
# another program.
server_spaces=()

# The PCI identities of the servers' two adapters, and the firmware
# repository that upgrades both: newer boot code and PXE images, with the
# manifest SHA256SUMS as an administrator makes it.
id_a=(--vendor 0x1A2B --device 0x1660 --subsys-vendor 0x1A2B --subsys-device 0x7051)
id_b=(--vendor 0x1A2B --device 0x1600 --subsys-vendor 0x1A2B --subsys-device 0x7010 --chip-family 7)

write_manifest() {  # REPO
    (cd "$1" && find . -type f ! -name SHA256SUMS ! -name SHA256SUMS.sig -print0 | sort -z |
        xargs -0 sha256sum > SHA256SUMS)
}

make_firmware_repo() {  # DIR
    local repo=$1 sim=$build/bin/mivo-sim
    mkdir -p "$repo"/{bootcode,pxe,ipmi,ump,clp}
    "$sim" image "$repo/bootcode/dual-port-3.14.bin" --mac 02AB00000001 "${id_a[@]}" --bc 3.14 >/dev/null
    "$sim" image "$repo/bootcode/gigabit-2.6.bin" --mac 02AB00000002 "${id_b[@]}" --bc 2.6 >/dev/null
    "$sim" pxe-file "$repo/pxe/pxe-12.5.0.bin" 12.5.0 >/dev/null
    "$sim" pxe-file "$repo/pxe/pxe-8.2.0.bin" 8.2.0 >/dev/null
    printf '%s\n' "1A2B-1660-1A2B-7051 pxe-12.5.0.bin" "1A2B-1600-1A2B-7010 pxe-8.2.0.bin" > "$repo/pxe/pxe.info"
    write_manifest "$repo"
}

# Free loopback TCP port numbers, one per argument word.
free_ports() {
    /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# copy_programs: the utility, telvar-nvram, the stand-in flasher and the
# simulated library, laid out as in the build (bin/, lib/) so that the
# programs' run path $ORIGIN/../lib finds the library.
copy_programs() {
    local tool
    [ -d "$work/programs" ] && return 0
    mkdir -p "$work/programs/bin" "$work/programs/lib"
    for tool in telvarnicfwupg telvar-nvram dravel; do
        cp "$build/bin/$tool" "$work/programs/bin/"
    done
    cp -L "$build/lib/libmivo_x64.so.6" "$work/programs/lib/"
}

# make_server TREE PORT: lays out the tree and writes the sshd configuration.
make_server() {
    local tree=$1 port=$2
    copy_programs
    "$build/bin/tvsandbox" --make-tree "$tree" --flasher "$work/programs/bin/dravel"
    ln -sf "$work/programs/bin/telvarnicfwupg" "$tree/usr/sbin/telvarnicfwupg"
    ln -sf "$work/programs/bin/telvar-nvram" "$tree/usr/sbin/telvar-nvram"
    mkdir -p "$tree/ssh" "$tree/home"
    chmod 700 "$tree/home"
    ssh-keygen -q -t ed25519 -N '' -C "$(basename "$tree")" -f "$tree/ssh/host_key"
    cp "$work/client_key.pub" "$tree/ssh/authorized_keys"
    chmod 600 "$tree/ssh/authorized_keys"
    cat > "$tree/ssh/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $tree/ssh/host_key
PidFile $tree/ssh/sshd.pid
AuthorizedKeysFile $tree/ssh/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
X11Forwarding no
AllowTcpForwarding no
Subsystem sftp internal-sftp
SetEnv MIVO_SIM_DIR=$tree/sim
LogLevel ERROR
CONF
    write_network_service "$tree"
    printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$tree/ssh/host_key.pub")" \
        >> "$work/known_hosts"
    server_trees+=("$tree")
}

# write_network_service TREE: the server's network service, which records
# each call as the standard stand-in does.
write_network_service() {
    local tree=$1
    cat > "$tree/etc/init.d/network" <<SERVICE
#!/bin/sh
# Test network service: cuts and restores the server's SSH connections.
printf '%s\\n' "/etc/init.d/network \$*" >> '$tree/harness/commands.log'
case "\$1" in
stop)
    [ -e '$tree/ssh/keep-connections' ] && exit 0
    : > '$tree/ssh/down'
    # Every sshd of this server's own mount namespace, in one process: a
    # loop over every sshd of every server would cost this stand-in far
    # more than a real network stop costs its server.
    pkill -KILL -x --ns \$\$ --nslist mnt sshd ;;
start)
    [ -e '$tree/ssh/stay-down' ] || rm -f '$tree/ssh/down' ;;
esac
exit 0
SERVICE
    chmod 755 "$tree/etc/init.d/network"
}

# note_server_space PID: remembers the private mount namespace of the
# sandbox PID or of its child.
note_server_space() {
    local proc ns own_space
    own_space=$(readlink /proc/self/ns/mnt)
    for proc in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
        ns=$(readlink "/proc/$proc/ns/mnt" 2>/dev/null) || continue
        [ "$ns" = "$own_space" ] || server_spaces+=("$ns")
    done
}

# start_server TREE: runs sshd -D in the sandbox, in a process group of its
# own, and waits until it answers.
start_server() {
    local tree=$1 port
    port=$(sed -n 's/^ListenAddress 127.0.0.1:\([0-9]*\)$/\1/p' "$tree/ssh/sshd_config")
    # Inside the namespace /run gets a tmpfs of its own (sshd's privilege
    # separation directory /run/sshd must exist and belong to root; the
    # utility makes its run lock's directory /run/telvar there itself); the
    # tree's home/ is bound over root's home directory.
    setsid "$build/bin/tvsandbox" --root "$tree" --keep /usr/sbin/sshd --keep "$work/programs" \
        --env "MIVO_SIM_DIR=$tree/sim" -- /bin/sh -c '
            mount -t tmpfs -o mode=0755 fleet-run /run &&
            mkdir -p /run/sshd &&
            mount --bind "$1/home" "$2" || exit 1
            # sshd again after each network restart, never while it is down.
            while :; do
                while [ -e "$1/ssh/down" ]; do sleep 0.05; done
                /usr/sbin/sshd -D -e -f "$1/ssh/sshd_config"
                [ -e "$1/ssh/down" ] || exit 1
            done' sh "$tree" "$(getent passwd root | cut -d: -f6)" \
        </dev/null >"$tree/ssh/sshd.log" 2>&1 &
    server_pids+=($!)
    local i
    for i in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            note_server_space "${server_pids[-1]}"
            return 0
        fi
        if ! kill -0 "${server_pids[-1]}" 2>/dev/null; then break; fi
        sleep 0.1
    done
    echo "fleet test: the server in $tree did not start:" >&2
    cat "$tree/ssh/sshd.log" >&2
    return 1
}

# stop_servers: ends every process of every server (the sandbox, sshd and
# any session left), found by the server's own mount namespace, then removes
# the trees.
stop_servers() {
    local pid ns tree proc space
    local -a spaces=("${server_spaces[@]+"${server_spaces[@]}"}")
    for pid in "${server_pids[@]+"${server_pids[@]}"}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    if [ ${#spaces[@]} -gt 0 ]; then
        for proc in /proc/[0-9]*; do
            ns=$(readlink "$proc/ns/mnt" 2>/dev/null) || continue
            for space in "${spaces[@]}"; do
                [ "$ns" = "$space" ] && kill -KILL "${proc#/proc/}" 2>/dev/null || true
            done
        done
    fi
    for pid in "${server_pids[@]+"${server_pids[@]}"}"; do
        kill -KILL -- "-$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    server_pids=()
    server_spaces=()
    for tree in "${server_trees[@]+"${server_trees[@]}"}"; do
        rm -rf -- "$tree"
    done
    server_trees=()
}
