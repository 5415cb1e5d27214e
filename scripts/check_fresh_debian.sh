#!/usr/bin/env bash
# Runs the README's two commands in a clean Debian 12 root, as a new user on
# a fresh machine would: what install.sh forgets fails here, while a
# developer's machine with the package installed by hand builds fine. Run it
# before resolving any change to the packages the project needs. Not part of
# CI (it installs a whole system); needs root, debootstrap and the package
# sources this machine's apt is set up for, and prints the time of each step.
#
#   scripts/check_fresh_debian.sh [root folder]     (default: /var/tmp/nimbat-fresh-root)
#
# The root gets a clone of this repository's HEAD (commit first), a fresh
# minimal Debian 12 and nothing else. The steps:
#   1. debootstrap --variant=minbase bookworm
#   2. the test command: bash scripts/install.sh,
#   3. then cmake --workflow --preset test (what CI runs: steps 2 and 3)
#   4. the release command: bash scripts/install.sh (again) and
#      cmake --workflow --preset release,
#   5. then the program starts under a virtual X server and runs until it
#      is ended
# Builds run without a compiler cache. Prefix the call with `taskset -c 0,1`
# to measure on two cores. The root is made anew each run and left in place
# afterwards for a look inside; the script unmounts what it mounted, so
# rm -rf removes it.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="${1:-/var/tmp/nimbat-fresh-root}"
[ "$(id -u)" -eq 0 ] || { echo "check_fresh_debian: run as root (debootstrap and chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "check_fresh_debian: install debootstrap first" >&2; exit 2; }

started=$SECONDS
step() {
  local name="$1"
  shift
  local begun=$SECONDS
  echo "=== $name"
  if "$@"; then
    printf '=== %s: %d min %02d s\n' "$name" $(((SECONDS - begun) / 60)) $(((SECONDS - begun) % 60))
  else
    local status=$?
    printf '=== %s FAILED (status %d) after %d min %02d s\n' "$name" "$status" \
      $(((SECONDS - begun) / 60)) $(((SECONDS - begun) % 60))
    failed=1
    return "$status"
  fi
}
failed=0

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap unmount_all EXIT

# The first address this machine's apt takes suite $1 from ("deb" lines of
# the one-line lists, and deb822 stanzas that are not switched off): the
# root is made from the same place.
host_uri_for() {
  local suite="$1" list
  {
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$list" ] || continue
      awk -v suite="$suite" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) print $i
      }' "$list"
    done
    for list in /etc/apt/sources.list.d/*.sources; do
      [ -f "$list" ] || continue
      awk -v suite="$suite" 'BEGIN { RS = "" } {
        types = ""; uris = ""; suites = ""; enabled = "yes"
        n = split($0, lines, "\n")
        for (k = 1; k <= n; k++) {
          if (lines[k] ~ /^Types:/) types = lines[k]
          else if (lines[k] ~ /^URIs:/) uris = lines[k]
          else if (lines[k] ~ /^Suites:/) suites = lines[k]
          else if (lines[k] ~ /^Enabled:/) { split(lines[k], e, /[ \t]+/); enabled = e[2] }
        }
        if (enabled == "no" || types !~ /[ \t]deb([ \t]|$)/) next
        m = split(suites, s, /[ \t]+/)
        for (j = 2; j <= m; j++) if (s[j] == suite) { split(uris, u, /[ \t]+/); print u[2] }
      }' "$list"
    done
  } | head -n 1
}

make_root() {
  # A root left mounted by an interrupted run would take the machine's own
  # /dev and /proc down with it.
  if grep -q " $root/" /proc/mounts; then
    echo "check_fresh_debian: $root still has file systems mounted; unmount them first" >&2
    return 1
  fi
  local release security
  release="$(host_uri_for bookworm)"
  security="$(host_uri_for bookworm-security)"
  [ -n "$release" ] || { echo "check_fresh_debian: this machine's apt has no source for bookworm" >&2; return 1; }
  rm -rf --one-file-system "$root"
  debootstrap --variant=minbase bookworm "$root" "$release" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 20 "$root.debootstrap.log" >&2; return 1; }
  # The same package sources as a fresh machine: the release, its updates
  # and security updates, from where this machine takes them.
  {
    echo "deb $release bookworm main"
    echo "deb $release bookworm-updates main"
    if [ -n "$security" ]; then echo "deb $security bookworm-security main"; fi
  } >"$root/etc/apt/sources.list"
  # This machine's name servers and certificate authorities, for networks
  # whose proxy signs with its own authority (npm checks the registry's).
  cp /etc/resolv.conf "$root/etc/resolv.conf" || return 1
  mkdir -p "$root/etc/ssl"
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/host-ca-certificates.crt"
  for fs in proc sys dev dev/pts dev/shm; do
    mount --bind "/$fs" "$root/$fs" || return 1
    mounted+=("$root/$fs")
  done
  git clone -q "$repo" "$root/root/nimbat" || return 1
}

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CCACHE_DISABLE=1 NODE_EXTRA_CA_CERTS=/etc/ssl/host-ca-certificates.crt \
    bash -c "cd /root/nimbat && $1"
}

# The program starts, shows its window and keeps running until ended; a
# missing library or a start-up failure ends it early.
start_program() {
  in_root 'cd build/release/src/main && ! ldd ./nimbat-search | grep "not found" &&
           { timeout 20 xvfb-run -a ./nimbat-search; status=$?; [ $status -eq 124 ] ||
             { echo "the program exited with status $status"; exit 1; }; }'
}

# A failed test command still leaves the release command to check.
step "debootstrap --variant=minbase bookworm into $root" make_root || exit 1
step "bash scripts/install.sh" in_root 'bash scripts/install.sh' || exit 1
step "cmake --workflow --preset test" in_root 'cmake --workflow --preset test' || true
step "bash scripts/install.sh && cmake --workflow --preset release" \
  in_root 'bash scripts/install.sh && cmake --workflow --preset release' &&
  step "the program starts" start_program || true
printf '=== all steps: %d min %02d s\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60))
exit "$failed"
