# Sourced by the scripts: installs the Debian packages they need, only those that are missing,
# and runs a command under the build lock.
#
# What building and running the window, kivoip and the simulator need (scripts/run, the demo).
OSTREL_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  # the exporter's HTTP server, its TLS, its gzip, its web configuration (YAML, bcrypt) and its
  # probes' name lookups
  libmicrohttpd-dev libgnutls28-dev zlib1g-dev libyaml-cpp-dev libcrypt-dev libc-ares-dev
  libavahi-client-dev avahi-daemon dbus
  # the demo's private network
  iproute2 util-linux
)
# What the tests add (scripts/test).
OSTREL_TEST_PACKAGES=(
  avahi-utils xvfb xauth fonts-dejavu-core
  # a site's unicast DNS with DNS-SD records, for the wide-area discovery test
  dnsmasq-base
  # promtool and a real Prometheus server, for the exporter's tests; a certificate and a client
  # for its TLS
  prometheus openssl curl
  # the checks of the installed files (desktop entry, AppStream metadata, manual pages), the
  # Debian packages' dependencies (dpkg-shlibdeps), lintian, and zsh to check its completion
  desktop-file-utils appstream groff-base dpkg-dev lintian zsh
  # the libFuzzer smoke runs (clang with its fuzzer runtime) and the valgrind run of scripts/memcheck
  clang libclang-rt-14-dev llvm valgrind
  # the layout check of the sources
  clang-format
  # the Windows cross build of the layers without Qt, and Wine to run its test
  g++-mingw-w64-x86-64-posix wine64
)
ostrel_install_deps() {
  local missing=()
  for p in "${OSTREL_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
# Runs a command holding /tmp/ostrel-build.lock, so that no two builds or timed runs share the
# machine's cores; OSTREL_NO_LOCK=1 when the caller holds it already (ctest under scripts/test).
locked() {
  if [ "${OSTREL_NO_LOCK:-0}" = 1 ]; then "$@"; else flock /tmp/ostrel-build.lock "$@"; fi
}
