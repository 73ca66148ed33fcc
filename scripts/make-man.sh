#!/usr/bin/env bash
# make man: the programs' manual pages, man/NAME.1, made by help2man from each
# program's --help and --version and the sections in man/NAME.h2m. The pages
# are kept in the tree; the build checks that each lists every option its
# program's --help shows (cmake/ManCheck.cmake).
#   scripts/make-man.sh BIN_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:?the directory of the built programs}
# "portico (netkit) 1.0.0, commit ...": the version alone, so that a page
# changes only when the program's options or texts do.
VERSION=$("$BIN/portico" --version | sed -n 's/^portico (netkit) \([^,]*\),.*/\1/p')
for program in portico client session tavrin wirepeek; do
  help2man --no-info --no-discard-stderr --section=1 --source=netkit --version-string="$VERSION" \
    --include="man/$program.h2m" --output="man/$program.1" "$BIN/$program"
done
echo "man pages written: man/*.1"
