"""What the end-to-end tests and the benchmarks start, written once:

  run_dir        short folders under /tmp for run files (Unix sockets, pids)
  loopback       free ports, waiting for a listener, threaded loopback
                 servers, the byte pump, TCP forwarders and TLS fronts
  wine           Linux paths as Wine sees them, commands under tools/wine-run.sh
  wine_proxy     python27.exe under Wine in a package folder of its own
  fetch_servers  the PHP fetch server on php -S, nginx + PHP-FPM, Apache + mod_php
  targets        the web sites behind the tunnel (HTTP and HTTPS)
  pki            test CAs, server certificates and hashed CA folders (openssl)
  wire           what travels: fetch envelopes, raw exchanges, CONNECT tunnels
  https_stack    the whole HTTPS road (targets, fetch server, proxy, local CA)
  cluster        Redis, counting relays and an nginx balancer for several nodes
  chromium       headless Chromium through a proxy, trusting a given CA
  tls_connect_server  the TLS layer's CONNECT endpoint under Wine
  http_servers, silent_server, with_servers  the servers of the WinINet clients
  gui            driving the programs' windows (winprobe.exe, screenshots)

The web servers' configurations are in tests/servers/ (the PHPUnit harness
of the fetch server reads them too).
Everything listens on loopback ports picked free; the tests run in a network
namespace of their own (tools/test.sh).
"""
