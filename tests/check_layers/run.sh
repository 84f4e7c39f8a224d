#!/bin/bash
# Runs tools/check-layers.sh on a copy of the fixture tree, once as it is and
# once with each forbidden dependency in it, and checks what it says.
#   run.sh SOURCE_ROOT WORK_FOLDER
set -uo pipefail
root=$1
work=$2
script=$root/tools/check-layers.sh
fixture=$root/tests/check_layers/fixture

# Each case: name ~ change made to the copy (shell, in its folder) ~ expected
# exit status ~ text the output must hold.
cases=(
  'clean~~0~one-way'
  'relative include into the backend~sed -i "1i #include \"../plat/sim/board.h\"" app/main.cpp~1~app/main.cpp includes ../plat/sim/board.h by a path into plat/sim'
  'relative include into an allowed layer~sed -i "1i #include \"../core/core.h\"" app/app.cpp~1~by a path into core'
  'bare include of the backend~sed -i "1i #include \"board.h\"" app/main.cpp~1~includes board.h of plat/sim'
  'the platform includes the backend it links~sed -i "1i #include \"sim/board.h\"" plat/plat.cpp~1~plat/plat.cpp includes sim/board.h by a path into plat/sim'
  'upward include~sed -i "1i #include \"app.h\"" core/core.cpp~1~core/core.cpp includes app.h of app'
  'sideways link~echo "target_link_libraries(rtsp PRIVATE solutions)" >>rtsp/CMakeLists.txt~1~rtsp (rtsp) links solutions of solutions, a layer rtsp does not use'
  'sideways include~sed -i "1i #include \"solutions.h\"" rtsp/rtsp.cpp~1~rtsp/rtsp.cpp includes solutions.h of solutions'
  'upward link~echo "target_link_libraries(core PRIVATE app)" >>core/CMakeLists.txt~1~core (core) links app of app, a layer above it'
  'a layer names the backend~echo "target_link_libraries(core PRIVATE board_alias)" >>core/CMakeLists.txt~1~core (core) links board of board'
  'library in no layer, linked upward~printf "add_library(extra STATIC core.cpp)\ntarget_link_libraries(extra PRIVATE app)\ntarget_link_libraries(core PRIVATE extra)\n" >>core/CMakeLists.txt~1~extra (core) is in no layer of PELMORA_LAYERS'
  'README rows out of order~sed -i "/^| \`rtsp\`/d; /^| \`solutions\`/a | \`rtsp\` | \`rtsp\` |" README.md~1~README.md: the Layout row of solutions stands above a layer over it'
  'README row without its library~sed -i "s/program \`app_main\`/the program/" README.md~1~README.md: the Layout row of app does not name `app_main`'
  'README without a layer row~sed -i "/^| \`core\`/d" README.md~1~README.md: the Layout table has no row for the layer folder core'
)

failed=0
for row in "${cases[@]}"; do
  IFS='~' read -r name change status text <<<"$row"
  copy=$work/$(echo "$name" | tr -c 'a-z0-9\n' '_')
  rm -rf "$copy"
  mkdir -p "$copy"
  cp -r "$fixture/." "$copy/"
  mkdir -p "$copy/cmake"
  cp "$root/cmake/PelmoraLayers.cmake" "$copy/cmake/"
  (cd "$copy" && eval "$change")
  out=$("$script" "$copy/build" "$copy" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || [[ $out != *"$text"* ]]; then
    echo "FAILED: $name: exit $got (want $status), output:"
    echo "$out"
    echo "wanted it to hold: $text"
    failed=$((failed + 1))
  else
    echo "ok: $name"
  fi
done
[ "$failed" -eq 0 ]
