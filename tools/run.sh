#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the program under Wine
# with a local content server (the sample channel list) and a local PHP fetch
# server that the sample's first channels point at. The window appears on the
# desktop when DISPLAY names one, otherwise on a private virtual display.
# Close the window (or press Ctrl+C) to end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] && bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"

source "$root/tools/wine-env.sh"

# The dev content server with the sample channel list, on the address the
# build was configured with, when that address is a local one.
content_pid=
fetch_pid=
content=$(sed -n 's/^CORVALEN_CONTENT_SERVER:STRING=//p' "$root/build/windows/CMakeCache.txt")
content_host=${content%%:*}
content_port=${content#"$content_host"}; content_port=${content_port#:}; content_port=${content_port:-80}
stop_all() {
  [ -n "$content_pid" ] && kill "$content_pid" 2>/dev/null
  [ -n "$fetch_pid" ] && kill -- "-$fetch_pid" 2>/dev/null
  wine_down
}
trap stop_all EXIT

# The fetch server of the sample channels: fetchserver/ on php -S with several
# workers. It may reach local sites on any port too, so the tunnel can be tried
# on one machine, and it holds the channel key whose public half the sample
# list's channels carry (#key=...): every exchange with it is sealed.
dev_key=$(sed -n 's/^secret: //p' "$root/tools/dev-channel-key.txt")
CORVALEN_FETCH_KEY=$dev_key CORVALEN_FETCH_ALLOW_PRIVATE=1 CORVALEN_FETCH_PORTS='*' PHP_CLI_SERVER_WORKERS=4 \
  setsid php -S 127.0.0.1:18081 -t "$root/fetchserver" >/dev/null 2>&1 &
fetch_pid=$!
if [ "$content_host" = 127.0.0.1 ] || [ "$content_host" = localhost ]; then
  # The sample list signed with this build's development release key (a
  # build with its own CORVALEN_RELEASE_PUBKEY shows an unsigned sample as refused).
  content_root="$root/build/windows/run-content"
  rm -rf "$content_root" && cp -r "$root/tools/content" "$content_root"
  if [ -f "$root/build/windows/release-key/release.key" ]; then
    (cd "$root" && python3 -m tools.sign_list --list "$content_root/corvalen/list.txt")
  fi
  python3 "$root/tools/content_server.py" --root "$content_root" --host "$content_host" --port "$content_port" &
  content_pid=$!
else
  echo "run: the build uses the content server $content; no local one is started"
fi
export CORVALEN_DISPLAY=${DISPLAY:-}
wine_up
echo "run: the program runs on DISPLAY=$DISPLAY (a picture of it: DISPLAY=$DISPLAY import -window root shot.png)"
echo "run: pick a channel, press 使用, then browse with the proxy 127.0.0.1:8088, e.g."
echo "     curl -x http://127.0.0.1:8088 http://127.0.0.1:18080/corvalen/list.txt"
echo "run: the sample channels are sealed (their addresses end in #key=, tools/dev-channel-key.txt)"
# The program is run from a folder of its own, as a user installs it.
install="$CORVALEN_BUILD/run"
mkdir -p "$install"
cp "$root/build/windows/app/shell/CorvalenProxy.exe" "$install/"
(cd "$install" && wine ./CorvalenProxy.exe)
