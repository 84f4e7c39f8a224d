#!/bin/bash
# Refuses a link or an include that points up the layers. The build alone
# catches an upward include only while no library links upward, and a cycle of
# static libraries links without complaint, so CI runs this after configuring.
#
#   tools/check-layers.sh [build folder]      (default: $BUILD_DIR or build)
#
# Layers, bottom first: platform (with its board backend) <- core <-
# zq_sdk_swap <- rtsp <- app. Tests, benchmarks and tools may link anything.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-${BUILD_DIR:-build}}
dot_dir=$build/layers
mkdir -p "$dot_dir"
cmake -S . -B "$build" --graphviz="$dot_dir/deps.dot" >/dev/null

declare -A rank=([platform_headers]=0 [platform]=0 [pelmora_core]=1 [zq_sdk_swap]=2 [pelmora_rtsp]=3
                 [pelmora_app]=4 [pelmora_camera]=5)
failures=0
fail() {
  echo "check-layers: $*" >&2
  failures=$((failures + 1))
}

# Edges as "from to", from the comments CMake writes after each edge.
edges=$(sed -n 's|.*// \(.*\) -> \(.*\)$|\1 \2|p' "$dot_dir/deps.dot" | sort -u)

# The backend is the one plain target that platform links.
backend=""
while read -r from to; do
  if [ "$from" = platform ] && [ -z "${rank[$to]+x}" ] && [[ $to != *::* && $to != /* ]]; then
    backend=$to
  fi
done <<<"$edges"
[ -n "$backend" ] || fail "platform links no board backend"
rank[$backend]=0

while read -r from to; do
  [ -n "${rank[$from]+x}" ] && [ -n "${rank[$to]+x}" ] || continue
  # Only tests and tools that use its test hooks may name the backend.
  if [ "$to" = "$backend" ] && [ "$from" != platform ]; then
    fail "$from links the board backend $backend; link platform instead"
    continue
  fi
  if [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
    fail "$from links $to, a layer above it"
  elif [ "${rank[$to]}" -eq "${rank[$from]}" ]; then
    case "$from -> $to" in
      "platform -> platform_headers" | "platform -> $backend" | "$backend -> platform_headers") ;;
      *) fail "$from links $to in its own layer (a cycle in the making)" ;;
    esac
  fi
done <<<"$edges"

# Quoted includes must name a header of the same folder or of a folder below.
# A header found nowhere in these folders is a system or third-party one.
board=$(sed -n 's/^PELMORA_BOARD:[A-Z]*=//p' "$build/CMakeCache.txt")
folders=(platform "platform/${board:-sim}" main/src/core zq_sdk_swap/src rtsp main/src/app)
folder_rank=(0 0 1 2 3 4)
for i in "${!folders[@]}"; do
  dir=${folders[$i]}
  [ -d "$dir" ] || continue
  for src in "$dir"/*.h "$dir"/*.cpp "$dir"/*.c; do
    [ -f "$src" ] || continue
    while read -r header; do
      # A path that resolves from the including file (also "../x.h") is
      # judged by the folder it lands in; a bare name by where it is found.
      owners=()
      if [ -f "$dir/$header" ]; then
        owners=("$(dirname "$(realpath -m --relative-to=. "$dir/$header")")")
      else
        for j in "${!folders[@]}"; do
          [ -f "${folders[$j]}/$header" ] && owners+=("${folders[$j]}")
        done
      fi
      for owner in "${owners[@]}"; do
        for j in "${!folders[@]}"; do
          [ "$owner" = "${folders[$j]}" ] && [ "$j" -ne "$i" ] || continue
          if [ "${folder_rank[$j]}" -gt "${folder_rank[$i]}" ] || { [ "$i" -eq 0 ] && [ "$j" -eq 1 ]; }; then
            fail "$src includes $header of ${folders[$j]}, which lies above it"
          fi
        done
      done
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src")
  done
done

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures upward dependencies" >&2
  exit 1
fi
echo "check-layers: one-way ($(wc -l <<<"$edges") links, backend $backend)"
