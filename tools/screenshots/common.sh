# Shared by the screenshot scripts (sourced): the repository, the programs'
# folder (DIST, else dist/, built with make when the program is missing), and
# an empty work folder removed at the end.
#   . "$(dirname "$0")/common.sh"; setup PROGRAM
repo=$(cd "$(dirname "$0")/../.." && pwd)
dist=${DIST:-$repo/dist}
case $dist in /*) ;; *) dist=$PWD/$dist ;; esac

setup() {
  if [ ! -x "$dist/$1" ] && [ -z "${DIST:-}" ]; then
    make -C "$repo" build
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# The intro's data files into the work folder, for a run from there.
copy_intro_data() {
  for f in intro1.da1 intro1.da2 intro1.da3; do
    if [ -f "$dist/$f" ]; then cp "$dist/$f" "$work/"; fi
  done
}
