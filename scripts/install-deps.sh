#!/bin/sh
# Installs every build, test and run dependency from Debian's registry.
# Safe to run again; needs root (uses sudo when not root).
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
PACKAGES="
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgnutls28-dev gnutls-bin libmicrohttpd-dev libfmt-dev libjsmn-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-gnutls-dev curl
  dpkg-dev lintian iproute2 ca-certificates-java
  libnss3-tools p11-kit libp11-kit-dev softhsm2
  libsofthsm2 libxml2-dev libtasn1-6-dev xmlsec1 openssl
  procps psmisc lldb
  libsystemd-dev dbus-daemon
  nodejs chromium chromium-driver python3-selenium openssl
  libxcb1-dev libxcb-ewmh-dev libxcb-icccm4-dev libx11-dev xvfb openbox x11-utils
  libxcb-randr0-dev libpng-dev
  xdotool x11-xserver-utils
  qt6-base-dev libqt6svg6
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  pcscd libccid opensc opensc-pkcs11 vsmartcard-vpcd libcacard-dev libpcsclite-dev
  firefox-esr
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64 python3
  autoconf automake libtool autopoint gettext unicode-data
"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
