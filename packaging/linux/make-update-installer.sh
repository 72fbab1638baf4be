#!/bin/sh
# Makes the Linux update installer: the script update-installer.sh.in with the package after it.
# Usage: make-update-installer.sh PACKAGE.deb VERSION OUTPUT
set -eu
[ $# -eq 3 ] || { echo "uso: $0 PACOTE.deb VERSÃO SAÍDA" >&2; exit 2; }
deb=$1 version=$2 out=$3
case "$version" in
  *[!0-9A-Za-z.+~-]*|'') echo "versão inválida: $version" >&2; exit 2 ;;
esac
size=$(wc -c < "$deb")
template="$(dirname "$0")/update-installer.sh.in"
tmp="$out.parcial"
sed -e "s/@VERSION@/$version/g" -e "s/@PAYLOAD_SIZE@/$size/g" "$template" > "$tmp"
cat "$deb" >> "$tmp"
chmod 0755 "$tmp"
mv "$tmp" "$out"
