<?php
// What checking an HTTPS target's certificate costs the fetch server per
// request (not a test: it prints figures). One loopback HTTPS target with a
// certificate of its own test CA; the CAs trusted are the system's plus that
// one, given to curl two ways, side by side in one run:
//   one bundle file   curl's default as installed before: every CA of the
//                     system's bundle parsed again for each request
//   hashed folder     the fetch server now (cfp_trust_store): the system's
//                     hashed folder (here a copy with the test CA added),
//                     issuers looked up one by one
// CPU time (user + system) of this process per request, and wall time.
//
// Usage: php tools/bench_fetch_trust.php [requests]
require '/usr/share/php/PHPUnit/Autoload.php';
require __DIR__ . '/../tests/fetchserver/Harness.php';

$requests = (int)($argv[1] ?? 60);
$dir = '/tmp/cfp-trust-' . bin2hex(random_bytes(3));
mkdir($dir);
Harness::localhostPki($dir, 'bench');
$system = cfp_system_ca_folder();
mkdir("$dir/hashed");
foreach (glob("$system/*.pem") ?: [] as $pem) @symlink(realpath($pem), "$dir/hashed/" . basename($pem));
copy("$dir/bench-ca.crt", "$dir/hashed/bench-ca.pem");
Harness::run("openssl rehash $dir/hashed");
$bundle = '/etc/ssl/certs/ca-certificates.crt';
file_put_contents("$dir/bundle.crt", (is_file($bundle) ? file_get_contents($bundle) : '') . file_get_contents("$dir/bench-ca.crt"));

$port = 20000 + random_int(0, 20000);
$server = proc_open(['openssl', 's_server', '-quiet', '-accept', "127.0.0.1:$port", '-cert', "$dir/bench.crt",
                     '-key', "$dir/bench.key", '-www'], [0 => ['pipe', 'r'], 1 => ['file', '/dev/null', 'w'],
                     2 => ['file', '/dev/null', 'w']], $pipes);
usleep(500000);

$cpu = function (): float {
    $r = getrusage();
    return $r['ru_utime.tv_sec'] + $r['ru_utime.tv_usec'] / 1e6 + $r['ru_stime.tv_sec'] + $r['ru_stime.tv_usec'] / 1e6;
};
$ways = [
    'one bundle file (before)' => function ($ch) use ($dir) { curl_setopt($ch, CURLOPT_CAINFO, "$dir/bundle.crt"); },
    'hashed folder (now)' => function ($ch) use ($dir) {
        cfp_set_trust($ch, ['ca_file' => null, 'ca_path' => "$dir/hashed"]);
    },
];
printf("fetch server, CA check per HTTPS request (%d requests each, %d system CAs):\n", $requests,
       count(glob("$system/*.pem") ?: []));
foreach ($ways as $name => $trust) {
    $c0 = $cpu();
    $t0 = microtime(true);
    $failed = 0;
    for ($i = 0; $i < $requests; $i++) {
        $ch = curl_init("https://localhost:$port/");
        curl_setopt_array($ch, [CURLOPT_RETURNTRANSFER => true, CURLOPT_SSL_VERIFYPEER => true,
                                CURLOPT_SSL_VERIFYHOST => 2, CURLOPT_TIMEOUT => 10]);
        $trust($ch);
        if (curl_exec($ch) === false) $failed++;
        curl_close($ch);
    }
    printf("  %-26s %7.2f ms CPU  %7.2f ms wall  per request, %d failed\n", $name,
           1000 * ($cpu() - $c0) / $requests, 1000 * (microtime(true) - $t0) / $requests, $failed);
}
proc_terminate($server);
proc_close($server);
exec('rm -rf ' . escapeshellarg($dir));
