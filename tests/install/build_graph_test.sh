#!/bin/sh
# build_graph_test.sh SOURCE JOBS: the one build graph, in a scratch copy of
# SOURCE. A plain configure finds no emscripten and needs none. Then a source
# file is added to appform's library, listed only in appform/CMakeLists.txt and
# used from a static initialiser in menu.cpp: the native programs and the web
# edition both build with nothing else touched (a web build that missed the
# file would fail to link appform).
set -eu
source=$1 jobs=$2
dir=$(mktemp -d /tmp/vexa-build-graph.XXXXXX)
trap 'rm -rf "$dir"' EXIT
tar -C "$source" -c --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./dist \
  --exclude=./dist-web --exclude=node_modules . | tar -x -C "$dir" --one-top-level=src
src=$dir/src

# PATH without emscripten.
mkdir "$dir/bin"
for tool in /usr/bin/* /bin/*; do
  case ${tool##*/} in em*) ;; *) [ -e "$dir/bin/${tool##*/}" ] || ln -s "$tool" "$dir/bin/" ;; esac
done
if PATH=$dir/bin command -v emcmake >/dev/null; then echo "emcmake still on the PATH"; exit 1; fi
PATH=$dir/bin cmake -S "$src" -B "$dir/plain" > "$dir/plain.log" 2>&1 ||
  { cat "$dir/plain.log"; echo "a plain configure without emscripten failed"; exit 1; }
grep -q "VEXA_WEB:BOOL=OFF" "$dir/plain/CMakeCache.txt" || { echo "the web edition is on by default"; exit 1; }
echo "plain configure without emscripten: done, the web edition off"

printf '%s\n' '// Added by the build graph test.' 'int BuildGraphProbe() { return 31; }' > "$src/appform/build_probe.cpp"
sed -i 's/^add_library(appform_parts STATIC effects.cpp/add_library(appform_parts STATIC build_probe.cpp effects.cpp/' \
  "$src/appform/CMakeLists.txt"
grep -q build_probe.cpp "$src/appform/CMakeLists.txt" || { echo "appform_parts' source list not found"; exit 1; }
printf '%s\n' 'int BuildGraphProbe();' 'static const int kBuildGraphProbe = BuildGraphProbe();' >> "$src/appform/menu.cpp"

cmake -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF -DVEXA_WEB=ON \
  -DVEXA_WEB_JOBS="$jobs" > "$dir/build.log" 2>&1 &&
  cmake --build "$dir/build" -j "$jobs" --target appform web_edition >> "$dir/build.log" 2>&1 ||
  { tail -n 60 "$dir/build.log"; echo "the build with the added file failed"; exit 1; }
for made in dist/appform web/wasm/appform.wasm dist-web/appform.html; do
  [ -s "$dir/build/$made" ] || { echo "not built: $made"; exit 1; }
done
echo "native and web builds with the added file: done"
