# Sourced by scripts/run and scripts/test: installs the Debian packages the build needs,
# only those that are missing.
OSTREL_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  # the exporter's HTTP server
  qt6-httpserver-dev
  libavahi-client-dev avahi-daemon avahi-utils dbus
  iproute2 util-linux xvfb xauth fonts-dejavu-core
  # a site's unicast DNS with DNS-SD records, for the wide-area discovery test
  dnsmasq-base
  # promtool and a real Prometheus server, for the exporter's tests
  prometheus
  # the checks of the installed files (desktop entry, AppStream metadata, manual pages), the
  # Debian packages' dependencies (dpkg-shlibdeps), lintian, and zsh to check its completion
  desktop-file-utils appstream groff-base dpkg-dev lintian zsh
  # the libFuzzer smoke runs (clang with its fuzzer runtime) and the valgrind run of scripts/memcheck
  clang libclang-rt-14-dev llvm valgrind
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
