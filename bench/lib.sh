# Helpers shared by the benchmarks; sourced, never run. The sourcing script
# sets `top` (the checkout) before it sources this file.

# Builds the named programs, with the simulated library, into BUILD when one
# of them is missing there.
bench_build() {  # build-dir program...
    local build=$1 program missing=0
    shift
    for program in "$@"; do
        [ -x "$build/bin/$program" ] || missing=1
    done
    [ "$missing" = 1 ] || return 0
    local targets=(--target mivo_x64)
    for program in "$@"; do targets+=(--target "$program"); done
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" "${targets[@]}" >/dev/null
}

# A scratch folder in `work`, removed when the benchmark ends.
bench_workdir() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

bench_now_us() { echo $(($(date +%s%N) / 1000)); }

# The median and the least of the numbers on standard input, one a line.
bench_median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
bench_fastest() { sort -n | head -n 1; }

# Microseconds as milliseconds, for printf's %f.
bench_ms() { awk -v a="$1" 'BEGIN { print a / 1000 }'; }

# NVRAM words moved, from a statistics file of the simulated library
# (MIVO_SIM_STATS): "read written" of the last process to end that moved any.
bench_words() {  # stats-file
    awk '/^MivoReadFirmware / { sub("words=", "", $3); r = $3 }
         /^MivoWriteFirmware / { sub("words=", "", $3); w = $3 }
         END { printf "%d %d\n", r, w }' "$1"
}

# NVRAM words read per adapter, or "-" for a machine without adapters.
bench_words_per_adapter() {  # stats-file count
    awk -v n="$2" '/^MivoReadFirmware / { sub("words=", "", $3); w = $3 }
                   END { if (n > 0) printf "%d", w / n; else printf "-" }' "$1"
}
