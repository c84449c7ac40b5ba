#!/bin/sh
# knows_no_program.sh ROOT: fails, naming each line, when a source or build
# file under ROOT/platform names a program: includes one of the programs' headers (or
# their modules'), names a program, its data or answer files, or a service of
# a program's by its own name. The programs hand the platform what it needs
# (ProgramInfo, MachineDescribeGraphics, machine hooks).
# knows_no_program.sh --self-test: the check finds a planted case of each kind.
set -u
check() {
  # The platform's code and build files; the web page's own HTML, script
  # and style describe the edition to its reader and may name its pages.
  grep -rnIE --include='*.cpp' --include='*.h' --include='*.cmake' --include=CMakeLists.txt \
    --include='*.sh' \
    -e '#include "(intro|appform|inbox|ansi|pcx|palette)/' \
    -e '\b(intro|appform|vexa-inbox)\b' \
    -e 'intro1\.da[123]|ART\.VXA|DISTRO\.VXA|\.screen\b' \
    -e 'InboxSend(Start|Settle)|ScrollText|kAnswerFileNames|kIntroInfo|kAppformInfo' \
    "$1/platform"
}
if [ "${1:-}" = --self-test ]; then
  dir=$(mktemp -d) && trap 'rm -rf "$dir"' EXIT
  mkdir -p "$dir/platform/frontends"
  printf '// clean: introduction, appforms, a screenful\nint x;\n' > "$dir/platform/clean.cpp"
  [ -z "$(check "$dir")" ] || { echo "a clean tree was refused:"; check "$dir"; exit 1; }
  for line in '#include "intro/scroller.h"' '#include "palette/palette.h"' 'Start("appform");' \
      'Open("intro1.da2");' 'Save("ART.VXA");' 'InboxSendSettle();' 'Load("menu.screen");' \
      'ScrollText.View();' '// sent to vexa-inbox'; do
    printf '%s\n' "$line" > "$dir/platform/frontends/planted.cpp"
    [ -n "$(check "$dir")" ] || { echo "not found: $line"; exit 1; }
  done
  echo "every planted case found"
  exit 0
fi
found=$(check "$1")
[ -z "$found" ] && exit 0
echo "platform/ names a program (hand it over through ProgramInfo, the machine or a hook):"
echo "$found"
exit 1
