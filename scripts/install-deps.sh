#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# inetutils-ftp is called by that name by the tests ("ftp" may be another client).
#   install-deps.sh [bench] [man]   also what make bench (gnuplot for the chart)
#                                   or make man (help2man) needs
set -euo pipefail
need=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libcrypt-dev iproute2 iputils-ping
      tcpdump tshark dnsmasq-base curl lftp socat netcat-openbsd inetutils-ftp tnftp ncftp wget python3
      python3-scapy python3-pyftpdlib openssl whois libclang-rt-14-dev busybox man-db
      aria2 wput rclone)
for extra in "$@"; do
  case $extra in
    bench) need+=(gnuplot-nox) ;;
    man) need+=(help2man) ;;
    *) echo "install-deps.sh: unknown group '$extra' (bench, man)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
# Another install on the machine (a second make check, say) holds apt's lock
# for a while: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
apt-get "${lock[@]}" update -qq
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
