#!/usr/bin/env bash
# Sets up a Debian 12 machine for one purpose and checks that what that
# purpose calls is really there.
#
#   scripts/setup.sh demo    what scripts/demo.sh builds and runs
#   scripts/setup.sh test    everything scripts/test.sh builds and runs
#                            (the default)
#   scripts/setup.sh --check <purpose>
#                            only checks; installs nothing
#
# Each purpose is a list of Debian packages, each with the commands, headers
# and libraries the build and the tests take from it. A package is installed
# when one of its checks fails and it is not installed yet: as root with
# apt-get --no-install-recommends, otherwise the script prints the apt-get
# command to run and stops. Then every check runs again, and anything still
# missing stops the script with its name and its package. A list of packages
# alone cannot tell that a package installed only part of what is called
# (wine64 without the wine launchers); the checks can.
#
# After the packages, scripts/setup.d/<purpose>-*.sh run in name order, for
# set-up steps of their own (for example installing pinned npm packages from
# a committed package-lock.json). They run here, before any test enters its
# network namespace, so they may use the network.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per package: the purpose that needs it, the Debian package, and
# what must be there once it is installed:
#   command:NAME   a program on the PATH
#   header:PATH    #include <PATH> compiles with g++ -std=c++17
#   library:NAME   a program links with g++ -lNAME
#   cmake-package:NAME  CMake's find_package(NAME CONFIG) finds it
#   file:PATH      the file or folder exists
#   probe:NAME     a check of its own below (probe_NAME)
# A purpose also gets the packages of the purposes it includes (below).
requirements='
demo  g++                          command:gcc command:g++ command:nm command:objdump
demo  cmake                        command:cmake command:ctest
demo  ninja-build                  command:ninja
demo  pkg-config                   command:pkg-config
demo  nlohmann-json3-dev           header:nlohmann/json.hpp cmake-package:nlohmann_json
demo  libcpp-httplib-dev           header:httplib.h
demo  libqrencode-dev              header:qrencode.h library:qrencode
test  googletest                   file:/usr/src/googletest/CMakeLists.txt
test  libgtest-dev                 header:gtest/gtest.h library:gtest cmake-package:GTest
test  libbenchmark-dev             header:benchmark/benchmark.h library:benchmark cmake-package:benchmark
test  clang                        command:clang command:clang++ probe:clang_thread_safety
test  libclang-rt-dev              probe:fuzzer_runtime
test  g++-mingw-w64-x86-64-posix   command:x86_64-w64-mingw32-gcc-posix command:x86_64-w64-mingw32-g++-posix probe:mingw_threads
test  binutils-mingw-w64-x86-64    command:x86_64-w64-mingw32-objdump command:x86_64-w64-mingw32-windres command:x86_64-w64-mingw32-nm
test  wine64                       file:/usr/lib/wine/wine64
test  wine                         command:wine command:wineserver command:wineboot
test  mono-mcs                     command:mcs
test  mono-runtime                 command:mono
test  chromium                     command:chromium
test  nodejs                       command:node
test  npm                          command:npm
test  llvm                         command:llvm-dlltool command:llvm-nm command:llvm-readobj command:llvm-symbolizer
test  lld                          command:lld-link
test  zip                          command:zip
test  unzip                        command:unzip
test  iproute2                     command:ip
test  util-linux                   command:unshare command:setarch command:flock command:mountpoint
'

# The purposes each purpose includes, itself first.
declare -A includes=(
  [demo]="demo"
  [test]="demo test"
)

# clang links a fuzzer with libFuzzer's runtime (libclang-rt-dev), and it runs.
probe_fuzzer_runtime() {
  command -v clang >/dev/null || return 1
  printf '%s\n' '#include <stddef.h>' '#include <stdint.h>' \
    'int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { (void)d; (void)n; return 0; }' \
    | clang -x c - -fsanitize=fuzzer -o "$work/fuzzer" >/dev/null 2>&1 &&
    "$work/fuzzer" -runs=1 >/dev/null 2>&1
}

# clang++ compiles against the C++ standard library that GCC installed, and
# knows the thread-safety analysis (scripts/test-thread-safety.sh).
probe_clang_thread_safety() {
  command -v clang++ >/dev/null || return 1
  printf '%s\n' '#include <condition_variable>' '#include <mutex>' '#include <thread>' \
    'struct __attribute__((capability("mutex"))) M { void lock() __attribute__((acquire_capability())); };' \
    'int main() { std::mutex m; std::lock_guard<std::mutex> l(m); }' \
    | clang++ -std=c++17 -Wthread-safety -Werror -x c++ -fsyntax-only - >/dev/null 2>&1
}

# The mingw-w64 compiler is the variant whose libstdc++ has std::thread.
probe_mingw_threads() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || return 1
  printf '%s\n' '#include <thread>' '#include <mutex>' \
    'int main() { std::mutex m; std::thread t([&] { std::lock_guard<std::mutex> l(m); }); t.join(); }' \
    | x86_64-w64-mingw32-g++-posix -std=c++17 -x c++ - -static -o "$work/threads.exe" >/dev/null 2>&1
}

check() {
  local what=$1 name=${1#*:}
  case "$what" in
    command:*) command -v "$name" >/dev/null ;;
    header:*)
      command -v g++ >/dev/null &&
        printf '#include <%s>\n' "$name" | g++ -std=c++17 -x c++ -fsyntax-only - >/dev/null 2>&1 ;;
    library:*)
      command -v g++ >/dev/null &&
        printf 'int main() { return 0; }\n' |
        g++ -x c++ - -Wl,--no-as-needed -l"$name" -pthread -o "$work/linked-$name" >/dev/null 2>&1 ;;
    cmake-package:*)
      command -v cmake >/dev/null && command -v ninja >/dev/null && mkdir -p "$work/$name" &&
        printf 'cmake_minimum_required(VERSION 3.16)\nproject(probe CXX)\nfind_package(%s CONFIG REQUIRED)\n' "$name" \
          >"$work/$name/CMakeLists.txt" &&
        cmake -S "$work/$name" -B "$work/$name/build" -G Ninja >/dev/null 2>&1 ;;
    file:*) [ -e "$name" ] ;;
    probe:*) "probe_$name" ;;
    *) echo "setup: unknown check '$what'" >&2; return 1 ;;
  esac
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

only_check=0
if [ "${1:-}" = "--check" ]; then
  only_check=1
  shift
fi
purpose=${1:-test}
if [ -z "${includes[$purpose]+set}" ]; then
  echo "setup: unknown purpose '$purpose' (known: ${!includes[*]})" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The packages of this purpose, in the order of the list, with their checks.
packages=()
declare -A checks_of=()
while read -r line_purpose package checks; do
  case "$line_purpose" in ''|'#'*) continue ;; esac
  for included in ${includes[$purpose]}; do
    if [ "$line_purpose" = "$included" ]; then
      # A package named on several lines gets the checks of all of them.
      if [ -z "${checks_of[$package]+set}" ]; then
        packages+=("$package")
        checks_of[$package]=$checks
      else
        checks_of[$package]+=" $checks"
      fi
    fi
  done
done <<<"$requirements"

# What fails now, package by package, in the order of the list. The checks
# run side by side: each compile takes a second or so.
failing() {
  local package what n=0 i
  for package in "${packages[@]}"; do
    for what in ${checks_of[$package]}; do
      n=$((n + 1))
      ( check "$what" || echo "$package $what" ) >"$work/result.$n" 2>/dev/null &
    done
  done
  wait
  for ((i = 1; i <= n; i++)); do
    cat "$work/result.$i"
  done
}

found=$(failing)
missing=()
while read -r package _; do
  [ -n "$package" ] || continue
  if ! installed "$package" && [[ " ${missing[*]} " != *" $package "* ]]; then
    missing+=("$package")
  fi
done <<<"$found"

if [ ${#missing[@]} -gt 0 ]; then
  command=(apt-get install -y --no-install-recommends "${missing[@]}")
  if [ "$only_check" = 1 ] || [ "$(id -u)" -ne 0 ]; then
    echo "setup: $purpose needs Debian packages that are not installed: ${missing[*]}" >&2
    echo "setup: install them with: sudo apt-get update && sudo ${command[*]}" >&2
    exit 1
  fi
  echo "setup: $purpose: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  "${command[@]}" -qq >/dev/null
  found=$(failing)
fi

still=$found
if [ -n "$still" ]; then
  echo "setup: $purpose: still missing after set-up:" >&2
  while read -r package what; do
    if installed "$package"; then
      echo "setup:   ${what%%:*} ${what#*:} (Debian package $package is installed but does not give it)" >&2
    else
      echo "setup:   ${what%%:*} ${what#*:} (Debian package $package, which apt-get did not install)" >&2
    fi
  done <<<"$still"
  exit 1
fi
echo "setup: $purpose: every command, header and library it calls is there (${#packages[@]} packages)"

if [ "$only_check" = 0 ]; then
  for included in ${includes[$purpose]}; do
    for step in scripts/setup.d/"$included"-*.sh; do
      [ -e "$step" ] || continue
      echo "setup: $purpose: $step"
      bash "$step"
    done
  done
fi
