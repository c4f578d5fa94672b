<?php
// The fetch server's sealing (fetchserver/index.php) against the vectors the
// proxy's tests share (sealed_vectors.txt), and as an adversary on the leg
// sees it: flips, cuts and reordered records refused; the answer handler's
// output opened again; "keygen" prints a usable pair.
//
// Usage: php sealed_php_test.php sealed_vectors.txt
//        php sealed_php_test.php --add-php-vectors sealed_vectors.txt   (appends the PHP half, once)

require __DIR__ . '/../../fetchserver/index.php';

// Results are printed at the end: in the CLI the first output would count
// as the answer's head being sent, and the answer handler sets fields.
$failures = 0;
$report = '';
function check(bool $ok, string $what): void {
    global $failures, $report;
    $report .= ($ok ? 'ok: ' : 'FAILED: ') . $what . "\n";
    if (!$ok) $failures++;
}

function read_vectors(string $path): array {
    $v = [];
    foreach (file($path, FILE_IGNORE_NEW_LINES) as $line) {
        if ($line === '' || $line[0] === '#') continue;
        [$name, $hex] = explode(': ', $line, 2);
        $v[$name] = hex2bin($hex);
    }
    return $v;
}

function stream_of(string $bytes) {
    $s = fopen('php://memory', 'w+b');
    fwrite($s, $bytes);
    rewind($s);
    return $s;
}

// [problem, content] of a sealed request as cfp_sealed_accept() opens it.
function open_request(string $secret, string $wire): array {
    $keys = cfp_sealed_keys($secret, substr($wire, 0, 32));
    if ($keys === null || strlen($wire) < 32) return ['no key agreement', ''];
    $out = fopen('php://memory', 'w+b');
    $problem = cfp_sealed_open_stream(stream_of(substr($wire, 32)), $keys[0], $out);
    rewind($out);
    return [$problem, stream_get_contents($out)];
}

function open_answer(string $key, string $wire): array {
    $out = fopen('php://memory', 'w+b');
    $problem = cfp_sealed_open_stream(stream_of($wire), $key, $out);
    rewind($out);
    return [$problem, stream_get_contents($out)];
}

// A request sealed the way the proxy does, with a given ephemeral secret.
function seal_request(string $channelPublic, string $ephemeralSecret, array $records): string {
    $ephemeralPublic = sodium_crypto_scalarmult_base($ephemeralSecret);
    $shared = sodium_crypto_scalarmult($ephemeralSecret, $channelPublic);
    $key = hash_hkdf('sha256', $shared, 32, CFP_SEALED_REQUEST_INFO, $ephemeralPublic . $channelPublic);
    [$state, $header] = sodium_crypto_secretstream_xchacha20poly1305_init_push($key);
    $out = $ephemeralPublic . $header;
    foreach ($records as $i => $r) $out .= cfp_sealed_record($state, $r, $i === count($records) - 1);
    return $out;
}

// The answer as the fetch server's output handler seals it, one record per echo.
function seal_answer_with_handler(string $key, array $pieces): string {
    ob_start();
    ob_start(cfp_sealed_answer_handler($key), 1);
    foreach ($pieces as $p) echo $p;
    ob_end_flush();
    return ob_get_clean();
}

$args = array_slice($argv, 1);
$add = $args && $args[0] === '--add-php-vectors';
if ($add) array_shift($args);
$path = $args[0] ?? (__DIR__ . '/sealed_vectors.txt');
$v = read_vectors($path);

if ($add) {
    $plain = $v['request_plain'];
    $request = seal_request($v['channel_public'], $v['ephemeral_secret'], [substr($plain, 0, 40), substr($plain, 40)]);
    // As the output handler seals it (its first line comes from the fields a
    // web server keeps), one record per write and an empty final record.
    [$state, $answer] = sodium_crypto_secretstream_xchacha20poly1305_init_push($v['answer_key']);
    $answer .= cfp_sealed_record($state, substr($v['answer_plain'], 0, 28), false) .
               cfp_sealed_record($state, substr($v['answer_plain'], 28), false) . cfp_sealed_record($state, '', true);
    file_put_contents($path, 'request_sealed_by_php: ' . bin2hex($request) . "\n" .
                             'answer_sealed_by_php: ' . bin2hex($answer) . "\n", FILE_APPEND);
    exit(0);
}

// ---- the vectors
check(sodium_crypto_scalarmult_base($v['channel_secret']) === $v['channel_public'], 'channel public key');
check(sodium_bin2base64($v['channel_public'], SODIUM_BASE64_VARIANT_URLSAFE_NO_PADDING) === $v['channel_public_base64url'],
      'channel public key in base64url');
$keys = cfp_sealed_keys($v['channel_secret'], $v['ephemeral_public']);
check($keys === [$v['request_key'], $v['answer_key']], 'request and answer keys as the proxy derives them');
foreach (explode(',', $v['padded_sizes']) as $item) {
    [$n, $padded] = explode('=', $item);
    check(cfp_sealed_padded_size((int)$n) === (int)$padded, "padded size of $n bytes is $padded");
}
foreach (['request_sealed_by_cpp', 'request_sealed_by_php'] as $name) {
    [$problem, $content] = open_request($v['channel_secret'], $v[$name]);
    check($problem === '' && $content === $v['request_plain'], "$name opens to the envelope ($problem)");
}
foreach (['answer_sealed_by_cpp', 'answer_sealed_by_php'] as $name) {
    [$problem, $content] = open_answer($v['answer_key'], $v[$name]);
    check($problem === '' && $content === $v['answer_plain'], "$name opens to the answer ($problem)");
}

// ---- as an adversary on the leg
$wire = $v['request_sealed_by_cpp'];
$accepted = 0;
for ($i = 0; $i < strlen($wire); $i++) {
    $bad = $wire;
    $bad[$i] = chr(ord($bad[$i]) ^ (1 << ($i % 8)));
    [$problem] = open_request($v['channel_secret'], $bad);
    if ($problem === '') $accepted++;
}
check($accepted === 0, 'no flipped bit anywhere in a sealed request is accepted (' . strlen($wire) . ' positions)');
$cutAccepted = 0;
for ($cut = 0; $cut < strlen($wire); $cut++) {
    [$problem] = open_request($v['channel_secret'], substr($wire, 0, $cut));
    if ($problem === '') $cutAccepted++;
}
check($cutAccepted === 0, 'no cut of a sealed request is taken as whole');
[$problem] = open_request($v['channel_secret'], $wire . "\0");
check($problem !== '', 'a byte after the final record is refused');

$pieces = ['first record ', 'second record ', 'third and final'];
$channelPublic = $v['channel_public'];
$request = seal_request($channelPublic, random_bytes(32), $pieces);
[$problem, $content] = open_request($v['channel_secret'], $request);
check($problem === '' && $content === implode('', $pieces), 'three records open in order');
$prefix = 32 + 24;
$recordLength = 4 + 256 + 17;  // every piece pads to the smallest class
$records = str_split(substr($request, $prefix), $recordLength);
$head = substr($request, 0, $prefix);
$other = seal_request($channelPublic, random_bytes(32), $pieces);
foreach ([
    'records swapped' => $head . $records[1] . $records[0] . $records[2],
    'a record repeated' => $head . $records[0] . $records[0] . $records[1] . $records[2],
    'a record left out' => $head . $records[0] . $records[2],
    'the final record first' => $head . $records[2],
    'a record of another exchange' => $head . $records[0] . substr($other, $prefix + $recordLength, $recordLength) . $records[2],
    'without the final record' => $head . $records[0] . $records[1],
] as $what => $bad) {
    [$problem] = open_request($v['channel_secret'], $bad);
    check($problem !== '', "$what: refused ($problem)");
}
check(cfp_sealed_keys($v['channel_secret'], str_repeat("\0", 32)) === null, 'a low-order ephemeral key gives no keys');

// ---- the answer handler
$answer = seal_answer_with_handler($v['answer_key'], ['CFP/1 200 OK', "\r\n\r\n", "0\r\nok\r\n"]);
[$problem, $content] = open_answer($v['answer_key'], $answer);
check($problem === '' && $content === "200 none\r\nCFP/1 200 OK\r\n\r\n0\r\nok\r\n",
      'the output handler seals every write and ends with a final record');
[$problem] = open_answer($v['request_key'], $answer);
check($problem !== '', 'an answer does not open with the request key');
$big = random_bytes(3 << 20);
$answer = seal_answer_with_handler($v['answer_key'], [$big, 'x']);
[$problem, $content] = open_answer($v['answer_key'], $answer);
check($problem === '' && $content === "200 none\r\n" . $big . 'x', 'a 3 MB write is one record and opens whole');
check(strlen($answer) < strlen($big) * 1.07, 'its padding costs at most a few per cent');

// ---- keygen
$script = realpath(__DIR__ . '/../../fetchserver/index.php');
$out = shell_exec(escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg($script) . ' keygen');
$ok = preg_match('/\Asecret: ([A-Za-z0-9+\/]{43}=)\npublic: ([A-Za-z0-9_-]{43})\n\z/', (string)$out, $m) === 1;
check($ok, 'keygen prints exactly a secret line and a public line');
if ($ok) {
    $secret = base64_decode($m[1], true);
    check(sodium_bin2base64(sodium_crypto_scalarmult_base($secret), SODIUM_BASE64_VARIANT_URLSAFE_NO_PADDING) === $m[2],
          'the public line is the secret\'s public key');
    $env = 'CORVALEN_FETCH_KEY=' . escapeshellarg($m[1]);
    $again = shell_exec($env . ' ' . escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg($script) . ' public');
    check($again === 'public: ' . $m[2] . "\n", '"public" prints the configured key\'s public key');
}

echo $report . ($failures === 0 ? "all passed\n" : "$failures FAILED\n");
exit($failures === 0 ? 0 : 1);
