#!/usr/bin/env bash
# Measures what a cold build costs in compiler CPU time, which stays steady on a busy machine where
# wall-clock time does not: each build kind is configured into a fresh folder and built without the
# compiler cache, every compile and link wrapped in /usr/bin/time (user + system seconds). Prints,
# per kind, the most expensive translation units and the totals (compile, link, all).
#
#   bench/build/compile_cost.sh [KIND...]     kinds: default asan tsan fuzz (default: default asan tsan)
#
# Environment: COST_DIR (where the builds go, default /tmp/wardhost-compile-cost), COST_JOBS (default
# 4), COST_TOP (translation units listed per kind, default 15), COST_KEEP=1 keeps each build folder
# (an ASan build takes about 4 GB; by default only the timings, KIND.times, are kept).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${COST_DIR:-/tmp/wardhost-compile-cost}"
jobs="${COST_JOBS:-4}"
top="${COST_TOP:-15}"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(default asan tsan)
[ -x /usr/bin/time ] || { echo "compile_cost: /usr/bin/time is needed (apt-get install time)" >&2; exit 2; }
mkdir -p "$out"

# The launcher CMake puts before every compiler and linker call: one line "seconds output" per call.
launcher="$out/timed-launcher"
cat > "$launcher" <<'LAUNCH'
#!/usr/bin/env bash
target=unknown; prev=
for a in "$@"; do [ "$prev" = "-o" ] && target=$a; prev=$a; done
exec /usr/bin/time -a -o "$COST_LOG" -f "%U %S ${target// /_}" "$@"
LAUNCH
chmod +x "$launcher"

for kind in "${kinds[@]}"; do
  dir="$out/build-$kind"
  log="$out/$kind.times"
  rm -rf "$dir"; : > "$log"
  extra=() cc=() targets=()
  case "$kind" in
    default) ;;
    asan) extra=(-DWARDHOST_SANITIZE="address;undefined" -DWARDHOST_BUILD_BENCH=OFF) ;;
    tsan) extra=(-DWARDHOST_SANITIZE=thread -DWARDHOST_BUILD_BENCH=OFF) ;;
    fuzz) cc=(CC=clang CXX=clang++)
          extra=(-DWARDHOST_BUILD_FUZZ=ON -DWARDHOST_BUILD_TESTS=OFF -DWARDHOST_BUILD_BENCH=OFF
                 -DWARDHOST_SANITIZE="address;undefined")
          targets=(--target seal_open_fuzz module_routes_fuzz) ;;
    *) echo "compile_cost: unknown kind '$kind'" >&2; exit 2 ;;
  esac
  env "${cc[@]}" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" "${extra[@]}" >/dev/null
  start=$SECONDS
  CCACHE_DISABLE=1 COST_LOG="$log" cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$out/$kind.build.log" 2>&1 ||
    { tail -20 "$out/$kind.build.log"; exit 1; }
  wall=$((SECONDS - start))
  echo "== $kind: top $top translation units (CPU s = user + system)"
  # /usr/bin/time writes "Command exited with non-zero status" lines for failed calls; only
  # "user sys target" lines count.
  awk '$1 ~ /^[0-9.]+$/ && $3 ~ /\.o$/ { t = $1 + $2; n = $3; sub(".*/CMakeFiles/", "", n); sub("\\.dir/", ": ", n); printf "%8.1f  %s\n", t, n }' "$log" |
    sort -rn | head -n "$top"
  awk -v kind="$kind" -v wall="$wall" -v jobs="$jobs" '
    $1 ~ /^[0-9.]+$/ { t = $1 + $2; if ($3 ~ /\.o$/) { c += t; n++; if ($3 ~ /^tests\//) tc += t } else { l += t; m++ } }
    END { printf "== %s: compile %.0f s (%d units, of them test-only code %.0f s), link %.0f s (%d), total %.0f s CPU; wall %d s at -j%d\n",
                 kind, c, n, tc, l, m, c + l, wall, jobs }' "$log"
  [ "${COST_KEEP:-0}" = 1 ] || rm -rf "$dir"
done
