#!/usr/bin/env bash
# Builds the packages into build/package/: the .deb (release preset, CPack), the Linux update
# installer that wraps it, and the Windows installer (windows-cross preset, NSIS) when makensis is
# there. Usage: scripts/package.sh [deb|windows|all] (default: all). Signing the update packages is
# the release's own step, with the company's key and the version and platform in the trusted
# comment, which the client checks (docs/admin.md):
#   minisign -S -m <package> -t "varnel-tavo <version> <platform>"   (linux-x86_64, windows-x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
out=build/package
mkdir -p "$out"

if [ "$what" = deb ] || [ "$what" = all ]; then
  scripts/build.sh release
  (cd build/release && cpack -G DEB >/dev/null)
  deb=$(ls build/release/package/varnel-tavo_*_amd64.deb)
  cp "$deb" "$out/"
  echo "pacote: $out/$(basename "$deb")"
  version=$(dpkg-deb -f "$deb" Version)
  packaging/linux/make-update-installer.sh "$deb" "$version" "$out/varnel-tavo-$version-atualizacao-linux.run"
  echo "atualização: $out/varnel-tavo-$version-atualizacao-linux.run"
fi
