# The Windows build, shared by the tools: the cross compiler and wine, and
# libusb cross-built from Debian's source package (Debian has no mingw-w64
# build of it), kept under the build folder so that it is built once.

LANTERNWAY_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev make)

# Where the windows preset looks for libusb (see CMakePresets.json).
lw_libusb_windows_dir() { echo "$(lw_root)/build/libusb-windows"; }

# Adds source entries beside the configured Debian archives, once.
lw_ensure_deb_src() {
  local list=/etc/apt/sources.list.d/lanternway-deb-src.sources
  [ -f "$list" ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local entries
  entries=$(
    # Debian's own archives only: other vendors' may carry no sources.
    [ -f /etc/apt/sources.list.d/debian.sources ] &&
      sed -e 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources
    # One-line entries become stanzas of their own.
    { grep -hs '^deb ' /etc/apt/sources.list || true; } | sed 's/\[[^]]*\] *//' |
      awk '$2 ~ /debian/ { printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3;
                          for (i = 4; i <= NF; i++) printf " %s", $i; printf "\n\n" }'
  )
  echo "$entries" | "${sudo[@]}" tee "$list" >/dev/null
  "${sudo[@]}" apt-get update -qq
}

# Cross-builds libusb-1.0 as a static library for 64-bit Windows, with its
# WinUSB backend, into $(lw_libusb_windows_dir)/prefix.
lw_ensure_libusb_windows() {
  local root prefix
  root=$(lw_libusb_windows_dir)
  prefix=$root/prefix
  [ -f "$prefix/lib/libusb-1.0.a" ] && [ -f "$prefix/include/libusb-1.0/libusb.h" ] && return 0
  echo "== libusb for Windows (once, into $root)"
  lw_ensure_deb_src
  rm -rf "$root"
  mkdir -p "$root/source"
  (
    cd "$root/source"
    apt-get source -qq libusb-1.0 >/dev/null 2>&1 || apt-get source libusb-1.0
    cd libusb-1.0-*/
    ./configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" \
      --enable-static --disable-shared --disable-udev \
      CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" >"$root/build.log" 2>&1 &&
      make -s -j "$(nproc)" install >>"$root/build.log" 2>&1
  ) || {
    cat "$root/build.log" >&2
    rm -rf "$prefix"
    return 1
  }
}
