#!/usr/bin/env bash
# Builds once per machine, and caches, the libraries of the Windows client core that Debian ships no
# MinGW build of: libcurl with Schannel and OpenSSL's libcrypto, static, for x86_64-w64-mingw32,
# from Debian's own source packages. Prints the folder that holds them (include/, lib/).
# Usage: scripts/mingw-libs.sh        (the windows-cross configure runs it)
#
# The folder is ${TAVO_MINGW_LIBS_CACHE:-/var/cache/varnel-tavo/mingw-libs}/<key> (a user who
# cannot write /var/cache gets ~/.cache/varnel-tavo/mingw-libs), the key naming the two source
# versions and a hash of this script and of the compiler: a new Debian version, changed options or
# another compiler make a new folder, and a machine that has it does no work. It is built in a
# temporary folder beside it and renamed when complete, under a lock (a second caller waits, then
# uses it); its log is last-build.log there. Folders unused for 7 days go when another is built.
#
# `apt-get source` needs a deb-src entry: the script keeps one of its own, made from the machine's
# Debian entries (same URIs, suites, components and keyring; Types deb-src), with its own package
# lists beside the cache, so the machine's apt configuration is left as it is. The lists are
# fetched when missing and refreshed when older than 7 days (a refresh that fails keeps the old
# ones), so a new Debian version of curl or OpenSSL is picked up within a week.
set -euo pipefail

SOURCES=(curl openssl)
HOST=x86_64-w64-mingw32
CC_PROGRAM=$HOST-gcc-posix

cache="${TAVO_MINGW_LIBS_CACHE:-/var/cache/varnel-tavo/mingw-libs}"
if [ -z "${TAVO_MINGW_LIBS_CACHE:-}" ] && ! { mkdir -p "$cache" && [ -w "$cache" ]; } 2>/dev/null; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/varnel-tavo/mingw-libs"
fi
mkdir -p "$cache"
jobs="${TAVO_MINGW_LIBS_JOBS:-$(nproc)}"
self="${BASH_SOURCE[0]}"
# shellcheck source=scripts/lib/cache-build.sh
source "$(dirname "$self")/lib/cache-build.sh"

say() { echo "mingw-libs.sh: $*" >&2; }
fail() {
  say "$*"
  exit 1
}

for tool in "$CC_PROGRAM" $HOST-ar $HOST-ranlib $HOST-windres dpkg-source perl make; do
  command -v "$tool" >/dev/null || fail "falta $tool (scripts/install-deps.sh instala os pacotes)"
done

# The machine's Debian entries as deb-src entries (its deb822 files, else its one-line sources.list):
# those whose suites are this release's (codename, -updates, -security), not other vendors' archives.
machine_source_entries() {
  local codename
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"')
  [ -n "$codename" ] || fail "/etc/os-release não diz qual versão do Debian é esta"
  local files=() deb822=""
  for f in /etc/apt/sources.list.d/*.sources; do [ -r "$f" ] && files+=("$f"); done
  if [ ${#files[@]} -gt 0 ]; then
    deb822=$(awk -v codename="$codename" '
      function flush(   i) {
        if (n > 0 && types ~ /(^| )deb( |$)/ && enabled != "no" && suites_ok) {
          printf "%s", (out++ ? "\n" : "")
          for (i = 1; i <= n; i++) print (lines[i] ~ /^Types:/ ? "Types: deb-src" : lines[i])
        }
        n = 0; types = ""; enabled = ""; suites_ok = 0
      }
      FNR == 1 { flush() }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      { lines[++n] = $0 }
      /^Types:/ { types = substr($0, 7) }
      /^Enabled:/ { enabled = tolower($2) }
      /^Suites:/ {
        suites_ok = NF > 1
        for (i = 2; i <= NF; i++) if ($i !~ ("^" codename "(-updates|-security)?$")) suites_ok = 0
      }
      END { flush() }
    ' "${files[@]}")
    [ -n "$deb822" ] && { printf '%s\n' "$deb822"; return; }
  fi
  if [ -r /etc/apt/sources.list ]; then
    awk -v codename="$codename" '
      $1 == "deb" {
        suite = ($2 ~ /^\[/) ? $4 : $3
        if (suite ~ ("^" codename "(-updates|-security)?$")) { $1 = "deb-src"; print }
      }
    ' /etc/apt/sources.list
  fi
}

apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
entries=$(machine_source_entries)
[ -n "$entries" ] || fail "nenhuma entrada do Debian em /etc/apt/sources.list.d/*.sources ou /etc/apt/sources.list"
# deb822 when the machine's entries are, else the one-line form.
case "$entries" in
  deb-src\ *) list="$apt_dir/debian-src.list" ;;
  *) list="$apt_dir/debian-src.sources" ;;
esac
APT=(-o "Dir::Etc::sourcelist=$list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$apt_dir/lists"
     -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")

# The key: the versions apt-get source would fetch now, this script and the compiler.
cache_lock "$cache"
if [ ! -f "$list" ] || [ "$(cat "$list")" != "$entries" ]; then
  printf '%s\n' "$entries" >"$list"
  rm -f "$apt_dir/lists/"*_Sources* "$apt_dir/lists.fetched"
fi
# (apt dates the lists by the archive's own time: the stamp says when they were fetched.)
fetched="$apt_dir/lists.fetched"
if [ ! -e "$fetched" ] || ! compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; then
  apt-get "${APT[@]}" -qq update >&2 || fail "não foi possível baixar as listas de fontes do Debian"
  touch "$fetched"
elif [ -n "$(find "$fetched" -mtime +7 -print)" ]; then
  if apt-get "${APT[@]}" -qq update >&2; then
    touch "$fetched"
  else
    say "as listas de fontes não foram atualizadas; uso as de antes"
  fi
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
# From an empty folder: apt-get leaves out of --print-uris the files already present.
uris=$(cd "$probe" && apt-get "${APT[@]}" -qq source --print-uris "${SOURCES[@]}")
declare -A version
for src in "${SOURCES[@]}"; do
  dsc=$(awk -v src="$src" '$2 ~ ("^" src "_.*\\.dsc$") { print $2; exit }' <<<"$uris")
  [ -n "$dsc" ] || fail "o Debian não tem o pacote fonte $src nas listas"
  version[$src]=${dsc#"${src}_"}
  version[$src]=${version[$src]%.dsc}
done
hash=$({ cat "$self" "$(dirname "$self")/lib/cache-build.sh"; "$CC_PROGRAM" --version | head -n 1; } | sha256sum | cut -c1-12)
key="curl_${version[curl]}-openssl_${version[openssl]}-$hash"
prefix="$cache/$key"

build_openssl() {
  local src="$1" out="$2" build="$1.build"
  mkdir -p "$build"
  # Only libcrypto is used (TLS is Schannel's). No modules, engines or automatic openssl.cnf: the
  # library then loads no DLL and reads no file, so nothing from a folder that users can write
  # reaches the client (OPENSSLDIR would be a path of this machine). Algorithms the client never
  # uses are left out (a fifth less to compile); X25519, Ed25519, BLAKE2b, SHA-1/2, the DRBG and
  # X.509 with RSA and ECDSA stay.
  (cd "$build" && perl "$src/Configure" mingw64 no-shared no-module no-engine no-autoload-config \
    no-legacy no-tests no-comp no-ui-console no-camellia no-aria no-sm2 no-sm3 no-sm4 no-seed no-idea \
    no-rc2 no-rc4 no-bf no-cast no-des no-md4 no-mdc2 no-whirlpool no-ocsp no-ts no-cms no-srp no-ct \
    no-dsa no-dh no-ec2m no-siphash no-scrypt no-cmac no-poly1305 no-chacha no-ocb no-siv \
    --prefix=/nonexistent --libdir=lib CC="$CC_PROGRAM" AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres)
  make -C "$build" -j "$jobs" build_generated
  make -C "$build" -j "$jobs" libcrypto.a
  mkdir -p "$out/include/openssl" "$out/lib" "$out/share/licenses/openssl"
  cp "$src"/include/openssl/*.h "$out/include/openssl/"
  cp "$build"/include/openssl/*.h "$out/include/openssl/"
  cp "$build/libcrypto.a" "$out/lib/"
  cp "$src/LICENSE.txt" "$out/share/licenses/openssl/"
}

build_curl() {
  local src="$1" out="$2" build="$1.build"
  mkdir -p "$build"
  # HTTP and HTTPS only, TLS through Schannel, nothing else linked in.
  (cd "$build" && "$src/configure" --host=$HOST CC="$CC_PROGRAM" CFLAGS=-O2 --prefix=/nonexistent \
    --disable-shared --enable-static --disable-dependency-tracking --with-schannel --without-openssl \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 \
    --without-libssh2 --disable-ldap --disable-ldaps --disable-ftp --disable-file --disable-dict \
    --disable-gopher --disable-imap --disable-pop3 --disable-rtsp --disable-smb --disable-smtp \
    --disable-telnet --disable-tftp --disable-mqtt --disable-manual --disable-docs)
  make -C "$build/lib" -j "$jobs" libcurl.la
  mkdir -p "$out/include/curl" "$out/lib" "$out/share/licenses/curl"
  cp "$src"/include/curl/*.h "$out/include/curl/"
  cp "$build/lib/.libs/libcurl.a" "$out/lib/"
  cp "$src/COPYING" "$out/share/licenses/curl/"
}

build() {
  local work="$1" out="$1/out" dest="$2"
  say "montando $key a partir das fontes do Debian (alguns minutos, uma vez)"
  local pins=()
  for src in "${SOURCES[@]}"; do pins+=("$src=${version[$src]}"); done
  (cd "$work" && apt-get "${APT[@]}" -q source "${pins[@]}")
  local curl_src openssl_src
  curl_src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n 1)
  openssl_src=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
  if [ ! -d "$curl_src" ] || [ ! -d "$openssl_src" ]; then fail "apt-get source não trouxe as fontes"; fi
  # The two builds side by side: curl's configure runs its checks one at a time.
  build_openssl "$openssl_src" "$out" >"$work/openssl.log" 2>&1 &
  local openssl_job=$!
  local rc=0
  build_curl "$curl_src" "$out" >"$work/curl.log" 2>&1 || rc=$?
  wait "$openssl_job" || rc=$?
  cat "$work/openssl.log" "$work/curl.log"
  [ "$rc" -eq 0 ] || return "$rc"
  printf '%s\n' "curl ${version[curl]}" "openssl ${version[openssl]}" >"$out/versions"
  mv -T "$out" "$dest"
}

cache_build mingw-libs.sh "$cache" "$key" build
echo "$prefix"
