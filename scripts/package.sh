#!/usr/bin/env bash
# Builds the Debian package the standard way (dpkg-buildpackage -us -uc -b)
# from a clean copy of the project's files, checks it with lintian (no error,
# no warning), and puts the .deb in the output folder.
#   scripts/package.sh [output folder, default out/package]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -le 1 ] || { echo "usage: package.sh [output folder]" >&2; exit 2; }
out=${1:-$root/out/package}
"$root/scripts/install-deps.sh" package

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree="$scratch/meshdemo-$version"
mkdir -p "$tree"
# The project's own files, committed or not, and nothing a build left behind.
(cd "$root" && git ls-files -z --cached --others --exclude-standard) | (cd "$root" && xargs -0 cp --parents -t "$tree")

# The program keeps the commit it is built from; the copy has no .git to read it from.
commit=$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ] || commit="$commit+changes"
export MESHDEMO_SOURCE_COMMIT="$commit@$(git -C "$root" show -s --format=%ct HEAD 2>/dev/null || echo 0)"
echo "package: building meshdemo $version" >&2
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
fi
deb=$(ls "$scratch"/meshdemo_"$version"_*.deb)
echo "package: lintian" >&2
lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$deb" >&2
mkdir -p "$out"
cp "$deb" "$out/"
echo "$out/$(basename "$deb")"
