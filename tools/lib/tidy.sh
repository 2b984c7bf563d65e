# clang-tidy through a build's compile commands, shared by the tools.

# The folders whose sources and headers clang-tidy checks (.clang-tidy's
# HeaderFilterRegex names the same).
LANTERNWAY_TIDY_FOLDERS=(app probe usb recovery support platform emulation drivers)

# The project's sources that a build for Linux compiles, or (windows) those
# only the Windows build compiles: the *win32* files and the shared ones with
# a branch of their own for Windows. Suites and the test fixtures are left out.
lw_tidy_sources() {
  local folder specs=()
  for folder in "${LANTERNWAY_TIDY_FOLDERS[@]}"; do specs+=("$folder/*.cpp"); done
  specs+=(':!emulation/tests/*')
  if [ "${1:-}" = windows ]; then
    {
      git -C "$(lw_root)" ls-files "${specs[@]}" | grep win32 || true
      git -C "$(lw_root)" grep -l -e _WIN32 -- "${specs[@]}" | grep -v win32 || true
    } | sort -u
  else
    # Exclusions name their folder: asked for one folder only, git would drop
    # all of its files for a bare ':!*win32*'.
    for folder in "${LANTERNWAY_TIDY_FOLDERS[@]}"; do specs+=(":!$folder/*win32*"); done
    git -C "$(lw_root)" ls-files "${specs[@]}"
  fi
}

# lw_tidy PRESET FILE...: runs clang-tidy on the files, in parallel, with the
# compile commands of the built preset, and fails on any finding.
lw_tidy() {
  local preset=$1
  shift
  local build
  build=$(lw_root)/build/$preset
  # GCC options that clang does not know, which it would refuse: the drivers'
  # -fno-gnu-unique, and the one CMake adds for hidden inline functions in
  # DLLs.
  mkdir -p "$build/tidy"
  sed -e 's/ -fno-gnu-unique//g' -e 's/ -fno-keep-inline-dllexport//g' \
    "$build/compile_commands.json" >"$build/tidy/compile_commands.json"
  local arguments=()
  if [ "$preset" = windows ]; then
    # Clang is told the cross compiler's target and its headers: it would
    # look for the C++ library under a GCC version folder, which Debian names
    # "12-posix", and would fall back on the host's headers. Clang's own
    # built-in headers stand in for GCC's; warnings only GCC knows
    # (-Wno-error=restrict) are passed over.
    local compiler dir
    # The first command's compiler; sed stops there itself (a `| head` would
    # end sed with SIGPIPE, which pipefail makes the step's failure).
    compiler=$(sed -n '/^ *"command": "[^ ]*g++/{s/^ *"command": "\([^ ]*g++[^ ]*\) .*/\1/p;q}' \
      "$build/compile_commands.json")
    arguments=(--extra-arg="--target=$("$compiler" -dumpmachine)" --extra-arg=-nostdlibinc
      --extra-arg=-Wno-unknown-warning-option)
    while read -r dir; do
      dir=$(realpath -m "$dir")
      case $dir in
        */include/c++*) arguments+=(--extra-arg="-isystem$dir") ;;
        */lib/gcc/*) ;;
        *) arguments+=(--extra-arg="-idirafter$dir") ;;
      esac
    done < <("$compiler" -std=c++20 -E -x c++ -v /dev/null 2>&1 >/dev/null |
      sed -n '/^#include <...> search starts here:/,/^End of search list./s/^ //p')
  fi
  printf '%s\n' "$@" |
    (cd "$(lw_root)" && xargs -P "$(nproc)" -n 1 clang-tidy -p "$build/tidy" --quiet "${arguments[@]}")
}
