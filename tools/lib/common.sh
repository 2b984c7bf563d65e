# Shared by the tools: the Debian packages the project needs, installed when
# missing, and the build of a preset.

# Packages needed to build and test.
LANTERNWAY_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-tidy
  qt6-base-dev fonts-dejavu-core
  libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev usbutils
  xvfb xauth xdotool x11-utils socat python3
  picocom tio screen python3-serial
)

# Packages needed to make the Debian package and to check and try it.
LANTERNWAY_PACKAGE_PACKAGES=(
  dpkg-dev file lintian desktop-file-utils appstream
  dbus at-spi2-core gir1.2-atspi-2.0 python3-gi
)

lw_root() { cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd; }

# A pty pair joined by socat, raw, linked at the paths $1 and $2, as a
# null-modem cable joins two ports; lw_relay is set to the relay's process id
# once both links are there.
lw_pty_pair() {
  socat "pty,raw,echo=0,link=$1" "pty,raw,echo=0,link=$2" &
  lw_relay=$!
  local _
  for _ in $(seq 100); do
    [ -e "$1" ] && [ -e "$2" ] && return 0
    sleep 0.1
  done
  echo "no pty pair at $1 and $2" >&2
  return 1
}

# Makes COM$2 of the wine prefix $1 the device behind the link $3: wine opens
# the device a dosdevices link names.
lw_wine_com_port() {
  mkdir -p "$1/dosdevices"
  ln -sfn "$(readlink -f "$3")" "$1/dosdevices/com$2"
}

# A script's help: its leading comment block, without the comment marks.
lw_help() { awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"; }

# The program's version and the window's caption, from the two lines of the
# top CMakeLists.txt that the build writes into the program.
lw_version() { sed -n 's/^project(Lanternway VERSION \([^ )]*\).*/\1/p' "$(lw_root)/CMakeLists.txt"; }
lw_caption() {
  local version
  version=$(lw_version)
  sed -n 's/^set(LANTERNWAY_CAPTION "\(.*\)")$/\1/p' "$(lw_root)/CMakeLists.txt" |
    sed "s/\${PROJECT_VERSION}/$version/"
}

# Installs the named Debian packages that are not installed yet.
lw_ensure_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # apt-get's own lines (each package fetched, unpacked and set up) only where
  # a caller asks for them (LW_APT_PROGRESS=1): tools/run, whose first start
  # would otherwise be silent for minutes.
  local quiet=-qq
  [ "${LW_APT_PROGRESS:-}" != 1 ] || quiet=-q
  "${sudo[@]}" apt-get update "$quiet"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y "$quiet" --no-install-recommends "${missing[@]}"
}

# Configures and builds one preset: every target, or only the named ones.
lw_build() {
  local preset=$1
  shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "${targets[@]}"
}
