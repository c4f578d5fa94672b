<?php
// What a small request costs the fetch server as installed (nginx + PHP-FPM),
// open and sealed, to an HTTP target (nginx) and to an HTTPS target on
// loopback (not a test: it prints figures). A client plays the proxy (one
// connection per request; its own sealing and opening are not timed); every
// copy of the fetch server named runs beside the others and they are
// measured in alternating blocks, so that a busy machine weighs on all
// alike. Beside the time to the answer it prints the CPU time the host's
// PHP-FPM workers spent per request (from /proc/<pid>/schedstat), which
// other load on the machine moves less. The HTTPS target's certificate
// comes from a test CA given as CORVALEN_FETCH_CAFILE (one certificate, the
// system's hashed folder beside it, as the script does as installed).
//
// Usage: php tools/bench_fetch_small.php [requests per block] [fetchserver folder...]
//   e.g. php tools/bench_fetch_small.php 200 /tmp/old-fetchserver fetchserver
require '/usr/share/php/PHPUnit/Autoload.php';
require __DIR__ . '/../tests/fetchserver/Harness.php';

$per = (int)($argv[1] ?? 200);
$folders = array_slice($argv, 2) ?: [__DIR__ . '/../fetchserver'];
$blocks = 6;

$dir = Harness::tempDir('cfp-small-');
Harness::localhostPki($dir, 'bench');
$httpsPort = Harness::freePort();
file_put_contents("$dir/small", 'hello');
chdir($dir);  // s_server -WWW serves the files of its working folder
Harness::spawn(['openssl', 's_server', '-quiet', '-accept', "127.0.0.1:$httpsPort", '-cert', "$dir/bench.crt",
                '-key', "$dir/bench.key", '-WWW'], null, true);
// The HTTP target: nginx serving the same file, as a channel's targets are
// web servers (a Python target would weigh more than the fetch server).
$target = Harness::freePort();
file_put_contents("$dir/target.conf", "worker_processes 1; pid $dir/target.pid; error_log $dir/target-error.log;\n" .
    "events {}\nhttp { access_log off; client_body_temp_path $dir/t-body; proxy_temp_path $dir/t-proxy;\n" .
    "  fastcgi_temp_path $dir/t-fcgi; uwsgi_temp_path $dir/t-uwsgi; scgi_temp_path $dir/t-scgi;\n" .
    "  server { listen 127.0.0.1:$target; root $dir; } }\n");
Harness::spawn(['nginx', '-p', $dir, '-c', "$dir/target.conf", '-g', 'daemon off;']);
Harness::waitForPort($target);
Harness::waitForPort($httpsPort);

[$secret, $public] = Harness::keyPair();
$hosts = [];
foreach ($folders as $folder) {
    putenv('FETCHSERVER_DIR=' . realpath($folder));
    $env = ['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*', 'CORVALEN_FETCH_CAFILE' => "$dir/bench-ca.crt"];
    $hosts[$folder] = ['open' => Harness::fpmHost($env, [], 2),
                       'sealed' => Harness::fpmHost($env + ['CORVALEN_FETCH_KEY' => $secret], [], 2)];
}
putenv('FETCHSERVER_DIR');

$targets = ['http' => "http://127.0.0.1:$target/small", 'https' => "https://localhost:$httpsPort/small"];
// One exchange: milliseconds from sending the request to the last byte of
// the answer (the client's own sealing and opening left out), or null when
// the answer was not the target's "hello".
$once = function (FpmHost $host, string $kind, string $url) use ($public): ?float {
    $envelope = Harness::offering(Harness::envelope($url));
    if ($kind === 'sealed') {
        [$body, , $aesKey] = Harness::seal($public, $envelope);
        $request = Harness::post(CFP_SEALED_TYPE, $body);
    } else {
        $request = Harness::post(CFP_CONTENT_TYPE, $envelope);
    }
    $t0 = hrtime(true);
    $raw = Harness::exchange($host->port, $request);
    $ms = (hrtime(true) - $t0) / 1e6;
    [, , $answer] = Harness::parse($raw);
    if ($kind === 'sealed') {
        [$problem, $answer] = Harness::openSealedAes($aesKey, $answer);
        if ($problem !== '') return null;
    }
    return Harness::parseCfp($answer)[2] === 'hello' ? $ms : null;
};

// CPU time (ns) the host's workers have spent so far.
$workerCpu = function (FpmHost $host): int {
    static $pids = [];
    $key = $host->port;
    $pids[$key] = $pids[$key] ?? array_column($host->processes(), 'pid');
    $ns = 0;
    foreach ($pids[$key] as $pid) $ns += (int)explode(' ', (string)@file_get_contents("/proc/$pid/schedstat"))[0];
    return $ns;
};

$times = [];
$cpu = [];
$failed = [];
for ($b = 0; $b < $blocks; $b++) {
    foreach ($hosts as $folder => $pair) {
        foreach ($targets as $scheme => $url) {
            foreach (['open', 'sealed'] as $kind) {
                $key = "$folder|$scheme|$kind";
                $cpu0 = $workerCpu($pair[$kind]);
                for ($i = 0; $i < $per; $i++) {
                    $ms = $once($pair[$kind], $kind, $url);
                    if ($ms === null) $failed[$key] = ($failed[$key] ?? 0) + 1;
                    elseif ($b > 0) $times[$key][] = $ms;  // the first block warms up
                }
                if ($b > 0) $cpu[$key][] = ($workerCpu($pair[$kind]) - $cpu0) / 1e3 / $per;
            }
        }
    }
}
$quantile = function (array $v, float $q): float { sort($v); return $v ? $v[(int)floor($q * (count($v) - 1))] : NAN; };
printf("fetch server, one small request (%d in %d alternating blocks; the first block not counted), ms:\n",
       $per * $blocks, $blocks);
printf("  %-40s %-6s %-7s %8s %8s %14s %8s\n", 'fetch server', 'target', 'channel', 'median', 'p95',
       'worker CPU us', 'failed');
foreach ($hosts as $folder => $pair) {
    foreach ($targets as $scheme => $url) {
        foreach (['open', 'sealed'] as $kind) {
            $v = $times["$folder|$scheme|$kind"] ?? [];
            printf("  %-40s %-6s %-7s %8.3f %8.3f %14.0f %8d\n", $folder, $scheme, $kind, $quantile($v, 0.5),
                   $quantile($v, 0.95), $quantile($cpu["$folder|$scheme|$kind"] ?? [], 0.5),
                   $failed["$folder|$scheme|$kind"] ?? 0);
        }
    }
    $m = function ($k) use ($times, $quantile) { return $quantile($times[$k] ?? [], 0.5); };
    printf("  %s: sealed adds %.3f ms to an HTTP target (target at most 0.2); sealed HTTPS / sealed HTTP %.2f x, " .
           "open HTTPS / open HTTP %.2f x\n", $folder, $m("$folder|http|sealed") - $m("$folder|http|open"),
           $m("$folder|https|sealed") / $m("$folder|http|sealed"), $m("$folder|https|open") / $m("$folder|http|open"));
}
Harness::stopAll();
