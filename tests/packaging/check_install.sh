#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a scratch root and checks what a desktop needs.
set -euo pipefail
build="$1"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" --prefix /usr > /dev/null
for f in usr/bin/tilvane usr/bin/tilvane-cli usr/share/tilvane/dot_icon.png \
         usr/share/tilvane/dot_icon.ico usr/share/applications/tilvane.desktop \
         usr/share/icons/hicolor/256x256/apps/tilvane.png \
         usr/share/metainfo/io.github.tilvane.Tilvane.metainfo.xml; do
  [ -e "$root/$f" ] || { echo "missing: $f"; exit 1; }
done
desktop-file-validate "$root/usr/share/applications/tilvane.desktop"
appstreamcli validate --no-net --pedantic \
  "$root/usr/share/metainfo/io.github.tilvane.Tilvane.metainfo.xml" | grep -v '^$' || true
appstreamcli validate --no-net \
  "$root/usr/share/metainfo/io.github.tilvane.Tilvane.metainfo.xml" > /dev/null
# The newest release the metainfo lists is the version the programs report.
version=$("$root/usr/bin/tilvane-cli" --version)
release=$(grep -o '<release version="[^"]*"' \
  "$root/usr/share/metainfo/io.github.tilvane.Tilvane.metainfo.xml" | head -n 1 | cut -d'"' -f2)
[ "$version" = "tilvane-cli $release" ] || {
  echo "metainfo's newest release ($release) is not the program's version ($version)"
  exit 1
}
# The installed program finds its image codecs module: a JPEG converts.
ffmpeg -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 "$root/in.jpg"
"$root/usr/bin/tilvane-cli" convert "$root/in.jpg" -o "$root/out.png" -q
[ -s "$root/out.png" ] || { echo "the installed program converted no JPEG"; exit 1; }
# The installed program finds its resources beside it.
file "$root/usr/share/tilvane/dot_icon.png" | grep -q "PNG image data, 256 x 256"
echo "install ok"
