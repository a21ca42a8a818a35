#!/usr/bin/env bash
# The main job as a new user meets it on a fresh Debian 12 machine: a minimal
# system (debootstrap --variant=minbase) gets a clone of this tree's committed
# HEAD and runs ./scripts/run_samples.sh alone, as root inside a chroot. It
# passes when that exits 0 and wrote six files that tiffinfo reads (tiffinfo
# of this machine: the fresh one has only what scripts/setup.sh installs).
# Each stage prints its time.
#
#   sudo scripts/fresh_machine_check.sh [work folder]
#
# The work folder (default: a fresh one under /var/tmp) holds the new system;
# it is removed at the end unless VELLUM_KEEP_FRESH=1. The package mirror is
# VELLUM_DEBIAN_MIRROR, else the first Debian mirror named in this machine's
# apt sources, else http://deb.debian.org/debian. Needs root, the network, and
# debootstrap (installed when missing).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_machine_check: needs root (debootstrap, chroot, mounts)" >&2
  exit 2
fi
if ! command -v tiffinfo >/dev/null; then
  echo "fresh_machine_check: needs tiffinfo on this machine (scripts/setup.sh --tests)" >&2
  exit 2
fi

check_start=$(date +%s)
stage_name=""
stage_start=0
stage() {
  stage_name=$1
  stage_start=$(date +%s)
  echo "=== fresh machine: $stage_name"
}
stage_done() {
  echo "=== fresh machine: $stage_name: $(($(date +%s) - stage_start)) s"
}

mirror=${VELLUM_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  # deb822 ("URIs: ...") and one-line ("deb URI bookworm main") sources alike;
  # only a mirror of Debian itself, not of its security archive.
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
           sed -nE 's/^URIs:[[:space:]]*([^[:space:]]+).*/\1/p; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+bookworm([[:space:]].*)?$/\2/p' |
           grep -E '/debian/?$' | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}

if [ -n "${1:-}" ]; then
  work=$1
  if [ -e "$work" ] && [ -n "$(ls -A "$work" 2>/dev/null)" ]; then
    echo "fresh_machine_check: $work is not empty" >&2
    exit 2
  fi
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/vellum-fresh.XXXXXX)
fi
work=$(cd "$work" && pwd)
system=$work/system

mounts=()
cleanup() {
  local m
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[$i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  mounts=()
  # Nothing may be mounted below the folder when it goes: a bound /dev or
  # /proc would be emptied with it.
  if [ "${VELLUM_KEEP_FRESH:-0}" != 1 ]; then
    if findmnt -rn -o TARGET | grep -q "^$work/"; then
      echo "fresh_machine_check: something is still mounted below $work; left in place" >&2
    else
      rm -rf --one-file-system "$work"
    fi
  else
    echo "=== fresh machine: kept $work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! command -v debootstrap >/dev/null; then
  stage "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null || exit 1
  stage_done
fi

stage "debootstrap --variant=minbase --include=gpgv bookworm ($mirror)"
if ! debootstrap --variant=minbase --include=gpgv bookworm "$system" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log"
  echo "fresh_machine_check: debootstrap failed" >&2
  exit 1
fi
stage_done

stage "a clone of HEAD ($(git rev-parse --short HEAD)) in /root/vellum"
git clone -q --no-hardlinks "$root" "$system/root/vellum" || exit 1
git -C "$system/root/vellum" checkout -q "$(git rev-parse HEAD)" || exit 1
cp -L /etc/resolv.conf "$system/etc/resolv.conf"
mount -t proc proc "$system/proc" && mounts+=("$system/proc")
mount -t sysfs sysfs "$system/sys" && mounts+=("$system/sys")
mkdir -p "$system/dev/shm" "$system/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$system/dev/shm" && mounts+=("$system/dev/shm")
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$system/dev/pts" && mounts+=("$system/dev/pts")
stage_done

stage "./scripts/run_samples.sh in the chroot"
env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
  chroot "$system" /bin/bash -c 'cd /root/vellum && ./scripts/run_samples.sh' 2>&1 | tee "$work/run_samples.log"
status=${PIPESTATUS[0]}
stage_done

failed=0
if [ "$status" -ne 0 ]; then
  echo "=== fresh machine: run_samples.sh ended with $status"
  failed=1
fi
out=$(find "$system/root/vellum/build" -maxdepth 2 -type d -path '*/samples-run.*/output' -print -quit 2>/dev/null)
readable=0
if [ -n "$out" ]; then
  for f in "$out"/*; do
    [ -f "$f" ] || continue
    if tiffinfo "$f" >/dev/null 2>&1; then
      readable=$((readable + 1))
    else
      echo "=== fresh machine: tiffinfo cannot read $(basename "$f")"
    fi
  done
fi
echo "=== fresh machine: $readable files that tiffinfo reads"
if [ "$readable" -ne 6 ]; then
  failed=1
fi
echo "=== fresh machine: total $(($(date +%s) - check_start)) s: $([ "$failed" = 0 ] && echo passed || echo FAILED)"
exit "$failed"
