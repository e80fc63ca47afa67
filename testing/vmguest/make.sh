#!/usr/bin/env bash
# Makes the test guest: a UKI (Debian's kernel, busybox, a few modules, our init) on a FAT
# superfloppy. Cached by kernel version: "make.sh <cache dir>" prints the image's path,
# building it only when <cache dir>/<version>-<hash of init and script>/guest.img is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:?usage: make.sh <cache dir>}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# The newest kernel the archive's meta-package names (the -cloud- flavour has no 9p).
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
[ -n "$pkg" ] || { echo "vmguest: no linux-image-amd64 in the package lists" >&2; exit 1; }
ver=${pkg#linux-image-}
# A change of the init or of this script makes a new guest too.
key=$ver-$(cat "$here/init" "$0" | sha256sum | cut -c1-12)
out="$cache/$key/guest.img"
if [ -s "$out" ]; then echo "$out"; exit 0; fi
for tool in objcopy mkfs.vfat mcopy mmd gzip; do
  command -v "$tool" >/dev/null || { echo "vmguest: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
stub=/usr/lib/systemd/boot/efi/linuxx64.efi.stub
[ -f "$stub" ] || { echo "vmguest: $stub is missing (systemd-boot-efi)" >&2; exit 1; }
[ -x /bin/busybox ] || { echo "vmguest: /bin/busybox is missing (busybox-static)" >&2; exit 1; }

# Several test runs may make it at once: one makes it, the others wait.
exec 9>"$cache/.lock"
flock 9
if [ -s "$out" ]; then echo "$out"; exit 0; fi
work=$(mktemp -d "$cache/.make-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# A mirror that fails once is tried again.
for try in 1 2 3; do
  apt-get download -q "$pkg" >/dev/null 2> >(grep -v unsandboxed >&2) && break
  [ "$try" = 3 ] && { echo "vmguest: could not download $pkg" >&2; exit 1; }
  sleep 2
done
dpkg-deb -x ./*.deb kernel
mods=kernel/lib/modules/$ver
root=root
mkdir -p $root/bin $root/modules $root/proc $root/sys $root/dev $root/tmp
cp /bin/busybox $root/bin/busybox
cp "$here/init" $root/init
chmod 755 $root/init

# The wanted modules and what they depend on, dependencies first (read from .modinfo).
declare -A path seen
while read -r f; do
  n=${f##*/}; n=${n%%.ko*}; path[${n//-/_}]=$f
done < <(cd "$mods" && find kernel -name '*.ko*')
order=()
visit() {
  local n=${1//-/_}
  [ -n "${seen[$n]:-}" ] && return
  seen[$n]=1
  local f=${path[$n]:-}
  [ -n "$f" ] || return 0 # built in
  local ko="$mods/$f"
  case "$f" in
    *.xz) xz -dc "$ko" >"$work/m.ko"; ko="$work/m.ko" ;;
    *.zst) zstd -qdc "$ko" >"$work/m.ko"; ko="$work/m.ko" ;;
  esac
  objcopy -O binary --only-section=.modinfo "$ko" "$work/modinfo"
  local deps
  deps=$(tr '\0' '\n' <"$work/modinfo" | sed -n 's/^depends=//p' | tr ',' ' ')
  for d in $deps; do visit "$d"; done
  cp "$ko" "$root/modules/$n.ko"
  order+=("$n.ko")
}
for m in virtio_pci virtio_blk virtio_net virtio_balloon virtio_rng virtio_console 9pnet_virtio 9p isofs button evdev pvpanic_mmio; do
  visit $m
done
printf '%s\n' "${order[@]}" >$root/modules.list
(cd $root && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) >initrd

echo "console=ttyS0 panic=-1 quiet loglevel=3" >cmdline
printf 'NAME=vmguest\nID=vmguest\n' >os-release
kernel_img=kernel/boot/vmlinuz-$ver
# Sections after the stub's own, each on a fresh 1 MiB boundary.
align() { echo $((($1 + 0xfffff) & ~0xfffff)); }
end=0
while read -r _ _ sz vma _; do
  e=$((16#$vma + 16#$sz))
  ((e > end)) && end=$e
done < <(objdump -h "$stub" | awk 'NF==7 && $1 ~ /^[0-9]+$/')
osrel=$(align "$end")
cmdl=$(align $((osrel + 4096)))
linux=$(align $((cmdl + 4096)))
initrd_at=$(align $((linux + $(stat -c %s "$kernel_img"))))
objcopy \
  --add-section .osrel=os-release --change-section-vma .osrel=$(printf 0x%x $osrel) \
  --add-section .cmdline=cmdline --change-section-vma .cmdline=$(printf 0x%x $cmdl) \
  --add-section .linux="$kernel_img" --change-section-vma .linux=$(printf 0x%x $linux) \
  --add-section .initrd=initrd --change-section-vma .initrd=$(printf 0x%x $initrd_at) \
  "$stub" uki.efi

size=$(($(stat -c %s uki.efi) / 1048576 + 8))
truncate -s ${size}M disk.img
mkfs.vfat -n VMGUEST disk.img >/dev/null
mmd -i disk.img ::/EFI ::/EFI/BOOT
mcopy -i disk.img uki.efi ::/EFI/BOOT/BOOTX64.EFI
mkdir -p "$cache/$key"
mv disk.img "$out"
# Guests of older inits or kernels are not used again.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" ! -name '.make-*' -exec rm -rf {} +
echo "$out"
