#!/usr/bin/env bash
# The app builds and runs without anything the tests need: scripts/setup --app names none of the tests' packages
# and never runs npm, while scripts/setup still names them and installs the page tests' npm packages; and the
# source configures without GoogleTest into a build of the app alone. A caller who is no root and lacks packages is
# told what to run once as root and what to run after it. Nothing on the machine changes: dpkg, apt-get, npm and id
# are stand-ins, and the caller is no root.
# Usage: app_only_build_test.sh <source folder>
set -euo pipefail

source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "app_only_build_test: $*" >&2
  failed=1
}

# A copy of setup beside the page tests' lock file, with no npm packages installed yet.
mkdir -p "$work/tree/scripts" "$work/tree/web/tests" "$work/bin"
cp "$source/scripts/setup" "$source/scripts/run" "$work/tree/scripts/"
cp "$source/web/tests/package-lock.json" "$work/tree/web/tests/"
cat >"$work/bin/dpkg-query" <<'SHIM'
#!/bin/sh
[ "$VOSTEL_SHIM_INSTALLED" = yes ] && printf 'install ok installed'
exit 0
SHIM
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
printf '#!/bin/sh\necho "$0 $*" >>"%s/ran"\nmkdir -p node_modules\n' "$work" >"$work/bin/npm"
printf '#!/bin/sh\necho "$0 $*" >>"%s/ran"\nexit 1\n' "$work" >"$work/bin/apt-get"
chmod +x "$work/bin/"*

# The packages setup would install on a machine that has none.
missing() {
  VOSTEL_SHIM_INSTALLED=no PATH="$work/bin:$PATH" "$work/tree/scripts/setup" "$@" 2>&1 >/dev/null |
    sed -n 's/^scripts\/setup: missing packages (\([^)]*\)); .*$/\1/p' | tr ' ' '\n' || true
}
app=$(missing --app)
all=$(missing)
for package in cmake g++ libwebkit2gtk-4.1-dev libcairo2-dev; do
  grep -qxF "$package" <<<"$app" || fail "setup --app leaves out $package"
done
for package in libgtest-dev libgmock-dev chromium nodejs npm xvfb imagemagick libcpp-httplib-dev clang-format; do
  grep -qxF "$package" <<<"$app" && fail "setup --app installs $package, which only the tests need"
  # Node.js and npm are left out where the machine has them from elsewhere.
  case $package in nodejs | npm) continue ;; esac
  grep -qxF "$package" <<<"$all" || fail "setup leaves out $package"
done

# What a caller who is no root is told to do, after the missing packages: scripts/run's own setup names the app's
# setup and scripts/run; the full setup, which scripts/test and scripts/build run, names itself.
# advised <expected advice> <script> [arguments...]
advised() {
  local expected=$1 script=$2
  shift 2
  local said
  said=$(VOSTEL_SHIM_INSTALLED=no PATH="$work/bin:$PATH" DISPLAY=:99 "$work/tree/scripts/$script" "$@" 2>&1 >/dev/null &&
    echo "(exit status 0)" || true)
  [ "$(sed -n 's/^scripts\/setup: missing packages ([^)]*); //p' <<<"$said")" = "$expected" ] ||
    fail "scripts/$script${*:+ $*} without root and packages says: $said"
}
advised "run sudo scripts/setup --app once, then scripts/run again" run
advised "run sudo scripts/setup --app once, then scripts/run again" setup --app
advised "run sudo scripts/setup once, then scripts/test (or scripts/build) again" setup
[ -e "$work/ran" ] && fail "setup without root ran $(cat "$work/ran")"

# With every package in place: --app is done without npm; the full setup installs the page tests' packages.
installed() { VOSTEL_SHIM_INSTALLED=yes PATH="$work/bin:$PATH" "$work/tree/scripts/setup" "$@" >/dev/null 2>&1; }
installed --app || fail "setup --app fails with every package installed"
[ -e "$work/ran" ] && fail "setup --app ran $(cat "$work/ran")"
installed || fail "setup fails with every package installed"
grep -q "npm ci" "$work/ran" 2>/dev/null || fail "setup did not install the page tests' npm packages"

# Without the tests the build needs no GoogleTest and holds nothing but the app.
if cmake -S "$source" -B "$work/build" -G Ninja -DVOSTEL_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >"$work/configure.log" 2>&1; then
  targets=$(ninja -C "$work/build" -t targets all | sed -n 's/^\([^/:]*\): phony$/\1/p')
  for target in vostel-recorder-app vostel_icons; do
    grep -qxF "$target" <<<"$targets" || fail "the app-only build has no target $target"
  done
  unwanted=$(grep -E '_tests?$|^vostel_testing$|peer' <<<"$targets" || true)
  [ -z "$unwanted" ] || fail "the app-only build holds test targets: $(echo $unwanted)"
else
  cat "$work/configure.log" >&2
  fail "the source does not configure without GoogleTest (-DVOSTEL_TESTS=OFF)"
fi

exit $failed
