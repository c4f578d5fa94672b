#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a Debian 12 machine.
# Safe to run again: packages already present are skipped, the locale is generated once.
set -euo pipefail

packages=(
  cmake ninja-build g++ googletest clang-format
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 xvfb xdotool x11-utils imagemagick
  locales fonts-wqy-microhei iproute2 util-linux
  php-cli php-curl phpunit curl python3 tinyproxy-bin wrk strace
  nginx php-fpm apache2 libapache2-mod-php
  redis-server php-redis
  dpkg-dev
  openssl
  autoconf automake libtool libsodium-dev python3-nacl
  libmbedtls-dev libnghttp2-dev libnss3-tools chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Wine uses the ANSI code page 936 only when the zh_CN.UTF-8 locale exists.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
