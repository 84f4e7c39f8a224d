#!/bin/bash
# Refuses a link or an include between layers that the layer table does not
# allow. The build alone catches an upward include only while no library links
# upward, and a cycle of static libraries links without complaint, so CI runs
# this after configuring.
#
#   tools/check-layers.sh [build folder] [source folder]
#       (defaults: $BUILD_DIR or build; the tree this script belongs to)
#
# The layers and what each may use are PELMORA_LAYERS of the top
# CMakeLists.txt; configuring writes them to BUILD/layers/layers.txt. Refused:
# - a target of a layer that links a target of a layer it does not use (above
#   it, or beside it: the RTSP classes and the solutions do not know each other);
# - a target outside tests/, bench/, tools/ and fuzz/ that is in no layer;
# - an include of a header of a layer the including folder does not use, and
#   any include by a relative path into another layer's folder (a header of
#   another layer is named bare and found through a link);
# - a README "Layout" table whose layer rows disagree with the table.
# Tests, benchmarks and tools may link and include anything.
set -euo pipefail
src=${2:-$(dirname "$0")/..}
cd "$src"

build=${1:-${BUILD_DIR:-build}}
dot_dir=$build/layers
mkdir -p "$dot_dir"
cmake -S . -B "$build" --graphviz="$dot_dir/deps.dot" >/dev/null
table=$dot_dir/layers.txt
[ -f "$table" ] || { echo "check-layers: $table missing: the top CMakeLists.txt must call pelmora_write_layers()" >&2; exit 1; }

failures=0
fail() {
  echo "check-layers: $*" >&2
  failures=$((failures + 1))
}

declare -A index uses link_only layer_of type_of folder_of in_tree folder_layers
layers=()
while read -r kind rest; do
  read -r -a f <<<"$rest"
  case $kind in
    layer)
      name=${f[0]}
      index[$name]=${#layers[@]}
      layers+=("$name")
      uses[$name]=""
      link_only[$name]=""
      for u in "${f[@]:1}"; do
        if [[ $u == ~* ]]; then link_only[$name]+=" ${u#\~}"; else uses[$name]+=" $u"; fi
      done
      ;;
    member)
      layer_of[${f[1]}]=${f[0]}
      [[ " ${folder_layers[${f[3]}]:-} " == *" ${f[0]} "* ]] || folder_layers[${f[3]}]+=" ${f[0]}"
      ;;
    target)
      in_tree[${f[0]}]=1
      type_of[${f[0]}]=${f[1]}
      folder_of[${f[0]}]=${f[2]}
      ;;
  esac
done <"$table"

for u in "${!uses[@]}"; do
  for w in ${uses[$u]} ${link_only[$u]}; do
    [ -n "${index[$w]+x}" ] || fail "layer $u uses $w, which is no layer"
  done
done

free_folder() { [[ $1 == tests || $1 == tests/* || $1 == bench || $1 == bench/* || $1 == tools || $1 == tools/* || $1 == fuzz || $1 == fuzz/* ]]; }

for t in "${!in_tree[@]}"; do
  case ${type_of[$t]} in
    STATIC_LIBRARY | SHARED_LIBRARY | MODULE_LIBRARY | OBJECT_LIBRARY | INTERFACE_LIBRARY | EXECUTABLE) ;;
    *) continue ;;
  esac
  free_folder "${folder_of[$t]}" && continue
  [ -n "${layer_of[$t]+x}" ] || fail "$t (${folder_of[$t]}) is in no layer of PELMORA_LAYERS"
done

# May layer $1 use layer $2 (as a link when $3 is "link")?
may_use() {
  [ "$1" = "$2" ] && return 0
  [[ " ${uses[$1]} " == *" $2 "* ]] && return 0
  [ "${3:-}" = link ] && [[ " ${link_only[$1]} " == *" $2 "* ]] && return 0
  return 1
}

why_not() {
  if [ "${index[$2]}" -gt "${index[$1]}" ]; then echo "a layer above it"; else echo "a layer $1 does not use"; fi
}

# Edges as "from to", from the comments CMake writes after each edge.
edges=$(sed -n 's|.*// \(.*\) -> \(.*\)$|\1 \2|p' "$dot_dir/deps.dot" | sort -u)
while read -r from to; do
  [ -n "$from" ] && [ -n "${layer_of[$from]+x}" ] || continue
  [ -n "${in_tree[$to]+x}" ] || continue  # outside the tree
  if [ -z "${layer_of[$to]+x}" ]; then
    fail "$from links $to, which is in no layer"
  elif ! may_use "${layer_of[$from]}" "${layer_of[$to]}" link; then
    fail "$from (${layer_of[$from]}) links $to of ${layer_of[$to]}, $(why_not "${layer_of[$from]}" "${layer_of[$to]}")"
  fi
done <<<"$edges"

# The layer of a file: that of the deepest layer folder holding it.
layer_folders=$(printf '%s\n' "${!folder_layers[@]}" | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2-)
folder_of_file() {
  local f
  while read -r f; do
    if [ "$f" = . ] || [[ $1 == "$f"/* ]]; then
      echo "$f"
      return
    fi
  done <<<"$layer_folders"
}

# May a file of folder $1 include a header of folder $2?
folder_may_include() {
  local a b
  [ "$1" = "$2" ] && return 0
  for b in ${folder_layers[$2]}; do
    for a in ${folder_layers[$1]}; do
      may_use "$a" "$b" && return 0
    done
  done
  return 1
}

while read -r folder; do
  [ -d "$folder" ] || continue
  while read -r file; do
    home=$(folder_of_file "$file")
    [ "$home" = "$folder" ] || continue
    dir=$(dirname "$file")
    while read -r header; do
      if [ -f "$dir/$header" ]; then
        target=$(realpath -m --relative-to=. "$dir/$header")
        owner=$(folder_of_file "$target")
        if [ -n "$owner" ] && [ "$owner" != "$home" ]; then
          fail "$file includes $header by a path into $owner; name it bare, through a link"
        fi
        continue
      fi
      while read -r owner; do
        [ "$owner" != "$home" ] || continue
        [ -f "$owner/$header" ] || continue
        folder_may_include "$home" "$owner" ||
          fail "$file includes $header of $owner ($(echo ${folder_layers[$owner]})), which ${folder_layers[$home]# } does not use"
      done <<<"$layer_folders"
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$folder" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) | sort)
done <<<"$layer_folders"

# The README's Layout table names the layer folders top first.
if [ -f README.md ]; then
  rows=$(awk '/^## Layout/ { on = 1; next } /^## / { on = 0 } on && /^\| `/' README.md)
  expected=()
  for ((i = ${#layers[@]} - 1; i >= 0; i--)); do
    for f in "${!folder_layers[@]}"; do
      top=""
      for l in ${folder_layers[$f]}; do
        if [ -z "$top" ] || [ "${index[$l]}" -gt "${index[$top]}" ]; then top=$l; fi
      done
      [ "$top" = "${layers[$i]}" ] && expected+=("$f")
    done
  done
  last=0
  for f in "${expected[@]}"; do
    line=$(grep -n -F "| \`$f\` |" <<<"$rows" | head -1 | cut -d: -f1 || true)
    if [ -z "$line" ]; then
      fail "README.md: the Layout table has no row for the layer folder $f"
      continue
    fi
    [ "$line" -gt "$last" ] || fail "README.md: the Layout row of $f stands above a layer over it; order the rows as PELMORA_LAYERS, top first"
    last=$line
    for t in "${!layer_of[@]}"; do
      [ "${folder_of[$t]}" = "$f" ] && [ "${type_of[$t]}" != INTERFACE_LIBRARY ] || continue
      sed -n "${line}p" <<<"$rows" | grep -q -F "\`$t\`" || fail "README.md: the Layout row of $f does not name \`$t\`"
    done
  done
fi

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures refused dependencies" >&2
  exit 1
fi
echo "check-layers: one-way (${#layers[@]} layers, $(wc -l <<<"$edges") links)"
