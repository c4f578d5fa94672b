<?php
// Corvalen fetch server (protocol CFP/1, see README.md).
//
// Put this file on a PHP 7.4+ host with the curl extension. The local proxy
// of the tunnel service sends each browser request here as one POST; this
// script performs it and streams the answer back as it arrives.

// Whatever an auto_prepend_file or an extension printed into the output
// buffer is dropped, and no later warning is shown, so that nothing ends up
// in front of the answer. (PHP's start-up warnings, such as the one about
// post_max_size, leave before any buffer exists: keep display_startup_errors
// off, see README.md.)
while (ob_get_level() > 0) @ob_end_clean();
@ini_set('display_errors', '0');

// ---------------------------------------------------------------- settings
// The channel's secret key, the "secret:" line of "php index.php keygen".
// Set: every exchange is sealed and nothing unsealed is taken; the channel
// address then ends in "#key=" and the "public:" line. The environment
// variable CORVALEN_FETCH_KEY, when set, takes its place.
$CORVALEN_CHANNEL_KEY = '';
// Shared password. Empty: requests are accepted unsigned. The environment
// variable CORVALEN_FETCH_PASSWORD, when set, takes its place.
$CORVALEN_PASSWORD = '';
// Targets on loopback, link-local, private and other special-purpose
// addresses (and on any address of this host) are refused unless this is
// true or the environment has CORVALEN_FETCH_ALLOW_PRIVATE=1.
$CORVALEN_ALLOW_PRIVATE = false;
// Target ports that may be reached; '*' allows any. The environment variable
// CORVALEN_FETCH_PORTS (comma-separated, or '*') takes its place.
$CORVALEN_PORTS = [80, 443, 8080, 8443];
// A signed request is valid this many seconds either side of our clock.
$CORVALEN_MAX_SKEW = 300;
// Seconds for the connection to the target.
$CORVALEN_CONNECT_TIMEOUT = 10;
// Seconds the target may take for its response head once it has the whole
// request (CORVALEN_FETCH_TIMEOUT). Keep it at the proxy's `timeout`.
$CORVALEN_TIMEOUT = 30;
// A transfer below 1 byte/s for this many seconds is cut (CORVALEN_FETCH_STALL).
$CORVALEN_STALL_TIMEOUT = 60;
// No request runs longer than this many seconds (CORVALEN_FETCH_MAX_TIME).
$CORVALEN_MAX_TIME = 3600;
// ------------------------------------------------------------------------

const CFP_CONTENT_TYPE = 'application/x-corvalen-fetch';
const CFP_VERSION = 'CFP/1';
const CFP_MAC_LENGTH = 64;
const CFP_BLOCK = 1048576;
// Head limits, the same as the local proxy's for any HTTP head: 100 header
// fields and 64 KiB. The envelope head adds the meta lines and the "h: "
// prefixes to what the browser sent.
const CFP_MAX_FIELDS = 100;
const CFP_MAX_HEAD = 65536;
const CFP_MAX_ENVELOPE_HEAD = CFP_MAX_HEAD + 4096;
// Every request this script makes carries this field; one that arrives with
// it came from a fetch server (perhaps this one) and is refused, so that an
// envelope that names a fetch server as its target cannot go round in a loop.
const CFP_HOP_FIELD = 'X-Corvalen-Hop';

// ---------------------------------------------------------------- answers

function cfp_answer(int $status, string $marker, string $text): void {
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    header('Cache-Control: no-store');
    header('X-Corvalen-Fetch: ' . $marker);
    echo $text . "\n";
    exit;
}
function cfp_refuse(string $why): void { cfp_answer(403, 'refused', 'refused: ' . $why); }
function cfp_error(string $why): void { cfp_answer(502, 'error', 'error: ' . $why); }
// The target did not answer in time: the proxy shows its time-out page.
function cfp_timeout(string $why): void { cfp_answer(504, 'error', 'error: ' . $why); }

// ---------------------------------------------------------------- settings from the environment

// A variable of the web server's environment: FPM's env[...] and nginx's
// fastcgi_param reach getenv(); Apache's SetEnv reaches $_SERVER as well.
function cfp_env(string $name): ?string {
    $value = getenv($name);
    if ($value === false && isset($_SERVER[$name]) && is_string($_SERVER[$name])) $value = $_SERVER[$name];
    return $value === false ? null : (string)$value;
}

function cfp_seconds(?string $text, int $fallback): int {
    return ($text !== null && preg_match('/^[0-9]{1,7}$/', $text) && (int)$text > 0) ? (int)$text : $fallback;
}

// Null for any port, otherwise the list of allowed ports.
function cfp_port_list($setting): ?array {
    $text = cfp_env('CORVALEN_FETCH_PORTS');
    if ($text === null) {
        if ($setting === '*') return null;
        return array_map('intval', (array)$setting);
    }
    if (trim($text) === '*') return null;
    $ports = [];
    foreach (explode(',', $text) as $piece) {
        if (preg_match('/^\s*([0-9]{1,5})\s*$/', $piece, $m)) $ports[] = (int)$m[1];
    }
    return $ports;
}

function cfp_settings(): array {
    global $CORVALEN_PASSWORD, $CORVALEN_ALLOW_PRIVATE, $CORVALEN_PORTS, $CORVALEN_MAX_SKEW,
           $CORVALEN_CONNECT_TIMEOUT, $CORVALEN_TIMEOUT, $CORVALEN_STALL_TIMEOUT, $CORVALEN_MAX_TIME;
    $password = cfp_env('CORVALEN_FETCH_PASSWORD');
    return [
        'password' => $password !== null ? $password : (string)$CORVALEN_PASSWORD,
        'allow_private' => $CORVALEN_ALLOW_PRIVATE || cfp_env('CORVALEN_FETCH_ALLOW_PRIVATE') === '1',
        'ports' => cfp_port_list($CORVALEN_PORTS),
        'max_skew' => (int)$CORVALEN_MAX_SKEW,
        'connect_timeout' => (int)$CORVALEN_CONNECT_TIMEOUT,
        'timeout' => cfp_seconds(cfp_env('CORVALEN_FETCH_TIMEOUT'), (int)$CORVALEN_TIMEOUT),
        'stall' => cfp_seconds(cfp_env('CORVALEN_FETCH_STALL'), (int)$CORVALEN_STALL_TIMEOUT),
        'max_time' => cfp_seconds(cfp_env('CORVALEN_FETCH_MAX_TIME'), (int)$CORVALEN_MAX_TIME),
        'ca_file' => cfp_env('CORVALEN_FETCH_CAFILE'),
    ];
}

// ---------------------------------------------------------------- the incoming request

// Refuses a request that a fetch server made: the end of any loop.
function cfp_refuse_hops(): void {
    if (isset($_SERVER['HTTP_' . strtoupper(str_replace('-', '_', CFP_HOP_FIELD))])) {
        cfp_refuse('loop: the request came from a fetch server');
    }
}

// The envelope head: [meta fields, browser header fields, head bytes].
function cfp_read_envelope(): array {
    $in = fopen(cfp_input_name(), 'rb');
    if ($in === false) cfp_refuse('cannot read the request');
    $head = '';
    $headEnd = false;
    while (!feof($in) && strlen($head) <= CFP_MAX_ENVELOPE_HEAD) {
        $piece = fread($in, 8192);
        if ($piece === false || $piece === '') break;
        $head .= $piece;
        $headEnd = strpos($head, "\r\n\r\n");
        if ($headEnd !== false) break;
    }
    fclose($in);
    if ($headEnd === false) {
        if (strlen($head) > CFP_MAX_ENVELOPE_HEAD) cfp_refuse('envelope head too large');
        cfp_refuse('malformed envelope (no head)');
    }
    if ($headEnd + 4 > CFP_MAX_ENVELOPE_HEAD) cfp_refuse('envelope head too large');
    $head = substr($head, 0, $headEnd + 4);
    $lines = explode("\r\n", substr($head, 0, $headEnd));
    if (array_shift($lines) !== CFP_VERSION) cfp_refuse('unsupported protocol version');
    $meta = [];
    $headers = [];
    foreach ($lines as $line) {
        $colon = strpos($line, ': ');
        if ($colon === false) cfp_refuse('malformed envelope line');
        $key = substr($line, 0, $colon);
        $value = substr($line, $colon + 2);
        if ($key === 'h') {
            if (!preg_match('/^([!#$%&\'*+.^_`|~0-9A-Za-z-]+):[ \t]*(.*)$/s', $value, $m) ||
                preg_match('/[\x00-\x08\x0a-\x1f\x7f]/', $m[2])) {
                cfp_refuse('malformed header field in envelope');
            }
            $headers[] = [$m[1], $m[2]];
            if (count($headers) > CFP_MAX_FIELDS) cfp_refuse('more than ' . CFP_MAX_FIELDS . ' header fields');
        } elseif (isset($meta[$key])) {
            cfp_refuse('duplicate envelope field ' . $key);
        } else {
            $meta[$key] = $value;
        }
    }
    foreach (['method', 'url', 'time', 'nonce', 'length', 'auth'] as $key) {
        if (!isset($meta[$key])) cfp_refuse('envelope field missing: ' . $key);
    }
    if (!preg_match('/^[!#$%&\'*+.^_`|~0-9A-Za-z-]+$/', $meta['method'])) cfp_refuse('invalid method');
    if (!preg_match('/^[0-9]{1,18}$/', $meta['length'])) cfp_refuse('invalid body length');
    if (!preg_match('/^[0-9]{1,12}$/', $meta['time'])) cfp_refuse('invalid time');
    if (!preg_match('/^[0-9a-f]{32}$/', $meta['nonce'])) cfp_refuse('invalid nonce');
    if ($meta['auth'] !== 'none' && $meta['auth'] !== 'hmac-sha256') cfp_refuse('unknown auth scheme');
    $total = strlen($head) + (int)$meta['length'] + ($meta['auth'] === 'hmac-sha256' ? CFP_MAC_LENGTH : 0);
    if (isset($_SERVER['CONTENT_LENGTH']) && (int)$_SERVER['CONTENT_LENGTH'] !== $total) {
        cfp_refuse('envelope length does not match the request');
    }
    return [$meta, $headers, $head];
}

// Re-reads php://input from the first body byte.
function cfp_body_stream(int $offset) {
    $s = fopen(cfp_input_name(), 'rb');
    if ($s === false) return false;
    if (@fseek($s, $offset) !== 0) {
        $skip = $offset;
        while ($skip > 0 && !feof($s)) {
            $d = fread($s, min($skip, CFP_BLOCK));
            if ($d === false || $d === '') break;
            $skip -= strlen($d);
        }
        if ($skip > 0) return false;
    }
    return $s;
}

// ---------------------------------------------------------------- authentication

// HMAC-SHA256 over head and body, fresh time, unused nonce.
function cfp_check_signature(array $settings, array $meta, string $head): void {
    $password = $settings['password'];
    if ($meta['auth'] !== 'hmac-sha256') {
        cfp_refuse('this fetch server requires a password (set "password" in proxy.ini)');
    }
    $ctx = hash_init('sha256', HASH_HMAC, $password);
    hash_update($ctx, $head);
    $s = cfp_body_stream(strlen($head));
    if ($s === false) cfp_refuse('cannot read the request body');
    $left = (int)$meta['length'];
    while ($left > 0) {
        $d = fread($s, min($left, CFP_BLOCK));
        if ($d === false || $d === '') break;
        hash_update($ctx, $d);
        $left -= strlen($d);
    }
    $mac = $left === 0 ? (string)fread($s, CFP_MAC_LENGTH) : '';
    fclose($s);
    if ($left !== 0 || strlen($mac) !== CFP_MAC_LENGTH) cfp_refuse('request body incomplete');
    if (!hash_equals(hash_final($ctx), strtolower($mac))) {
        cfp_refuse('signature mismatch (wrong password, or the request was altered)');
    }
    $now = time();
    if (abs($now - (int)$meta['time']) > $settings['max_skew']) {
        cfp_refuse('request time outside the allowed window (check the computer clock)');
    }
    cfp_record_nonce($settings, $meta['nonce'], $now);
}

function cfp_record_nonce(array $settings, string $nonce, int $now): void {
    $dir = rtrim(sys_get_temp_dir(), '/\\') . DIRECTORY_SEPARATOR . 'corvalen-fetch-' .
        substr(hash('sha256', __FILE__ . "\0" . $settings['password']), 0, 16);
    if (!is_dir($dir)) @mkdir($dir, 0700, true);
    $mark = @fopen($dir . DIRECTORY_SEPARATOR . $nonce, 'x');
    if ($mark === false) {
        if (!is_dir($dir)) cfp_error('cannot record request nonces in ' . $dir);
        cfp_refuse('replayed request (nonce already used)');
    }
    fclose($mark);
    if (mt_rand(0, 199) === 0) {
        foreach ((array)glob($dir . DIRECTORY_SEPARATOR . '*') as $old) {
            if (@filemtime($old) < $now - 2 * $settings['max_skew'] - 60) @unlink($old);
        }
    }
}

// ---------------------------------------------------------------- addresses

// Blocks of the IANA special-purpose address registries (IPv4 and IPv6)
// that are not globally reachable, and multicast: no target may be there
// while the private-address guard is on. IPv4 written inside IPv6
// (::ffff:0:0/96, 64:ff9b::/96) is judged by its IPv4 part.
const CFP_SPECIAL_BLOCKS = [
    '0.0.0.0/8', '10.0.0.0/8', '100.64.0.0/10', '127.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12',
    '192.0.0.0/24', '192.0.2.0/24', '192.88.99.0/24', '192.168.0.0/16', '198.18.0.0/15',
    '198.51.100.0/24', '203.0.113.0/24', '224.0.0.0/4', '240.0.0.0/4',
    '::/96', '::1/128', '64:ff9b:1::/48', '100::/64', '100:0:0:1::/64', '2001::/23', '2001:db8::/32',
    '2002::/16', '3fff::/20', '5f00::/16', 'fc00::/7', 'fe80::/10', 'fec0::/10', 'ff00::/8',
];

function cfp_in_block(string $bin, string $block): bool {
    [$net, $bits] = explode('/', $block);
    $netBin = inet_pton($net);
    if (strlen($netBin) !== strlen($bin)) return false;
    $bits = (int)$bits;
    $bytes = intdiv($bits, 8);
    if (substr($bin, 0, $bytes) !== substr($netBin, 0, $bytes)) return false;
    $rest = $bits % 8;
    if ($rest === 0) return true;
    $mask = (0xFF << (8 - $rest)) & 0xFF;
    return (ord($bin[$bytes]) & $mask) === (ord($netBin[$bytes]) & $mask);
}

// True for an address on the public internet.
function cfp_is_public(string $ip): bool {
    $bin = @inet_pton($ip);
    if ($bin === false) return false;
    if (strlen($bin) === 16) {
        $prefix = substr($bin, 0, 12);
        if ($prefix === str_repeat("\0", 10) . "\xff\xff" || $prefix === "\x00\x64\xff\x9b" . str_repeat("\0", 8)) {
            return cfp_is_public((string)inet_ntop(substr($bin, 12)));
        }
    }
    foreach (CFP_SPECIAL_BLOCKS as $block) {
        if (cfp_in_block($bin, $block)) return false;
    }
    return true;
}

// The addresses a host name stands for, IPv4 and IPv6, as the system's
// resolver gives them (hosts file included); an IP literal stands for itself.
function cfp_resolve(string $host): array {
    if (filter_var($host, FILTER_VALIDATE_IP)) return [$host];
    $found = [];
    if (function_exists('socket_addrinfo_lookup')) {
        $infos = @socket_addrinfo_lookup($host, null, ['ai_socktype' => SOCK_STREAM]);
        foreach (is_array($infos) ? $infos : [] as $info) {
            $addr = socket_addrinfo_explain($info)['ai_addr'] ?? [];
            $ip = $addr['sin_addr'] ?? $addr['sin6_addr'] ?? null;
            if (is_string($ip)) $found[] = $ip;
        }
    } else {
        $found = (array)@gethostbynamel($host);
        foreach ((array)@dns_get_record($host, DNS_AAAA) as $record) {
            if (isset($record['ipv6'])) $found[] = $record['ipv6'];
        }
    }
    return array_values(array_unique(array_filter($found, function ($ip) {
        return filter_var($ip, FILTER_VALIDATE_IP) !== false;
    })));
}

// This host's addresses: the one the request came in on and those of every
// interface. Loopback and the unspecified addresses reach this host too.
function cfp_own_addresses(): array {
    $own = ['127.0.0.1', '::1', '0.0.0.0', '::'];
    if (isset($_SERVER['SERVER_ADDR'])) $own[] = (string)$_SERVER['SERVER_ADDR'];
    if (function_exists('net_get_interfaces')) {
        foreach ((array)@net_get_interfaces() as $interface) {
            foreach ($interface['unicast'] ?? [] as $u) {
                if (isset($u['address']) && filter_var($u['address'], FILTER_VALIDATE_IP)) $own[] = $u['address'];
            }
        }
    }
    return array_map(function ($ip) { return inet_pton($ip); }, $own);
}

function cfp_is_own(string $ip, array $own): bool {
    $bin = @inet_pton($ip);
    if ($bin === false) return false;
    if (strlen($bin) === 16 && substr($bin, 0, 12) === str_repeat("\0", 10) . "\xff\xff") $bin = substr($bin, 12);
    if (strlen($bin) === 4 && ord($bin[0]) === 127) return true;  // all of 127/8 is this host
    return in_array($bin, $own, true);
}

// ---------------------------------------------------------------- the target

// [scheme, host (without brackets), port] of the target URL.
function cfp_parse_target(string $url): array {
    $parts = parse_url($url);
    if ($parts === false || !isset($parts['scheme'], $parts['host']) ||
        !in_array(strtolower($parts['scheme']), ['http', 'https'], true) || isset($parts['user']) ||
        preg_match('/[\x00-\x20\x7f]/', $url)) {
        cfp_refuse('invalid target URL');
    }
    $scheme = strtolower($parts['scheme']);
    $port = $parts['port'] ?? ($scheme === 'https' ? 443 : 80);
    return [$scheme, strtolower(trim($parts['host'], '[]')), (int)$port];
}

// Checks port and addresses of the target; the answer pins curl to the
// addresses checked here, so that a second lookup cannot lead elsewhere.
// Refusals never name a resolved address: they would map internal DNS.
function cfp_check_target(array $settings, string $host, int $port): array {
    $ownPort = (int)($_SERVER['SERVER_PORT'] ?? 0);
    $ownHost = strtolower(trim(preg_replace('/:[0-9]*$/', '', (string)($_SERVER['HTTP_HOST'] ?? '')), '[]'));
    if ($port === $ownPort && $host === $ownHost) cfp_refuse('the target is this fetch server');
    $addresses = cfp_resolve($host);
    if (!$addresses) cfp_error('cannot resolve ' . $host);
    $own = cfp_own_addresses();
    foreach ($addresses as $ip) {
        if ($port === $ownPort && cfp_is_own($ip, $own)) cfp_refuse('the target is this fetch server');
    }
    if ($settings['ports'] !== null && !in_array($port, $settings['ports'], true)) {
        cfp_refuse('target port ' . $port . ' not allowed (allowed: ' . implode(', ', $settings['ports']) . ')');
    }
    foreach ($addresses as $ip) {
        if (!$settings['allow_private']) {
            if (!cfp_is_public($ip)) {
                cfp_refuse('target address not allowed (loopback, link-local, private or reserved)');
            }
            if (cfp_is_own($ip, $own)) cfp_refuse('target address not allowed (this host)');
        }
    }
    if (filter_var($host, FILTER_VALIDATE_IP)) return [];
    $pinned = array_map(function ($ip) {
        return strpos($ip, ':') !== false ? '[' . $ip . ']' : $ip;
    }, $addresses);
    return [$host . ':' . $port . ':' . implode(',', $pinned)];
}

// curl's message without the addresses it names.
function cfp_curl_failure($ch): string {
    $text = curl_error($ch);
    if ($text === '') $text = curl_strerror(curl_errno($ch));
    $text = preg_replace('/\b[0-9]{1,3}(?:\.[0-9]{1,3}){3}\b/', '(address)', $text);
    $ipv6 = '/(?<![0-9A-Za-z:])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?![0-9A-Za-z:])/';
    $text = preg_replace($ipv6, '(address)', $text);
    return preg_replace('/[\r\n]+/', ' ', $text);
}

// ---------------------------------------------------------------- the request

// The browser's fields for the target, minus those curl sets itself, plus
// the hop marker.
function cfp_request_headers(array $headers): array {
    $out = ['Expect:'];
    $hasAccept = false;
    $own = ['host', 'content-length', 'transfer-encoding', 'connection', 'expect', strtolower(CFP_HOP_FIELD)];
    foreach ($headers as [$name, $value]) {
        $lower = strtolower($name);
        if (in_array($lower, $own, true)) continue;
        if ($lower === 'accept') $hasAccept = true;
        $out[] = $name . ': ' . $value;
    }
    if (!$hasAccept) $out[] = 'Accept:';  // no header of curl's own
    $out[] = CFP_HOP_FIELD . ': 1';
    return $out;
}

function cfp_new_curl(array $settings, string $url, array $headers, array $resolve) {
    $ch = curl_init();
    curl_setopt_array($ch, [
        CURLOPT_URL => $url,
        CURLOPT_HTTP_VERSION => CURL_HTTP_VERSION_1_1,
        CURLOPT_FOLLOWLOCATION => false,
        CURLOPT_HEADER => false,
        CURLOPT_HTTPHEADER => cfp_request_headers($headers),
        CURLOPT_PROXY => '',  // never through a proxy named in the environment
        CURLOPT_CONNECTTIMEOUT => $settings['connect_timeout'],
        CURLOPT_LOW_SPEED_LIMIT => 1,
        CURLOPT_LOW_SPEED_TIME => $settings['stall'],
        CURLOPT_TIMEOUT => $settings['max_time'],
        CURLOPT_BUFFERSIZE => CFP_BLOCK,
        CURLOPT_TCP_NODELAY => true,
        CURLOPT_ENCODING => null,  // bodies pass as the target sent them
    ]);
    if (defined('CURLOPT_PROTOCOLS')) curl_setopt($ch, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
    if ($resolve) curl_setopt($ch, CURLOPT_RESOLVE, $resolve);
    cfp_set_trust($ch, $settings);
    return $ch;
}

// The target's certificate is always checked, against the system's CAs and,
// when CORVALEN_FETCH_CAFILE names a PEM bundle, its CAs as well: curl takes
// that bundle as its CA file and finds the system's CAs in their hashed
// folder, looked up one by one (a file holding every system CA would be
// parsed again for each request, about 20 ms).
function cfp_set_trust($ch, array $settings): void {
    curl_setopt($ch, CURLOPT_SSL_VERIFYPEER, true);
    curl_setopt($ch, CURLOPT_SSL_VERIFYHOST, 2);
    $extraCa = $settings['ca_file'];
    if ($extraCa === null || $extraCa === '') return;
    if (!is_file($extraCa) || !is_readable($extraCa)) cfp_error('CORVALEN_FETCH_CAFILE names no readable file');
    curl_setopt($ch, CURLOPT_CAINFO, $extraCa);
    $systemDir = function_exists('openssl_get_cert_locations')
        ? (string)(openssl_get_cert_locations()['default_cert_dir'] ?? '') : '';
    if ($systemDir === '' || !is_dir($systemDir)) $systemDir = '/etc/ssl/certs';
    if (is_dir($systemDir)) curl_setopt($ch, CURLOPT_CAPATH, $systemDir);
}

// Method and body of the request; the body stream (or null) is returned so
// that it stays open while curl reads it.
function cfp_set_body($ch, array $meta, int $offset) {
    $method = $meta['method'];
    $length = (int)$meta['length'];
    if ($method === 'HEAD') {
        curl_setopt($ch, CURLOPT_NOBODY, true);
        return null;
    }
    if ($length === 0 && !in_array($method, ['POST', 'PUT', 'PATCH'], true)) {
        if ($method !== 'GET') curl_setopt($ch, CURLOPT_CUSTOMREQUEST, $method);
        return null;
    }
    $body = cfp_body_stream($offset);
    if ($body === false) cfp_refuse('cannot read the request body');
    $left = $length;
    curl_setopt_array($ch, [
        CURLOPT_UPLOAD => true,
        CURLOPT_CUSTOMREQUEST => $method,
        CURLOPT_INFILE => $body,
        CURLOPT_INFILESIZE => $length,
        CURLOPT_READFUNCTION => function ($ch, $fd, $want) use ($body, &$left) {
            if ($left <= 0) return '';
            $d = fread($body, min($want, $left));
            if ($d === false) return '';
            $left -= strlen($d);
            return $d;
        },
    ]);
    return $body;
}

// ---------------------------------------------------------------- the answer, streamed

// The envelope head. It is kept back and leaves together with the first
// piece of the body (or the end mark): with output buffering off every echo
// is a write of its own, so each block is echoed as one string.
function cfp_head(string $status, array $fields): string {
    header('Content-Type: ' . CFP_CONTENT_TYPE);
    header('Cache-Control: no-store');
    header('X-Accel-Buffering: no');
    header('X-Corvalen-Fetch: ok');
    $out = CFP_VERSION . ' ' . $status . "\r\n";
    foreach ($fields as $f) $out .= $f . "\r\n";
    return $out . "\r\n";
}

function cfp_frame(string $data): string { return dechex(strlen($data)) . "\r\n" . $data; }

function cfp_end(bool $ok, string $error): string {
    return "0\r\n" . ($ok ? "ok\r\n" : 'error ' . preg_replace('/[\r\n]+/', ' ', $error) . "\r\n");
}

// One relay of the target's answer: the head as curl delivers its lines,
// then the body, block by block.
final class CfpRelay {
    public $status = '';
    public $fields = [];
    public $headBytes = 0;
    public $folded = false;   // the last field was continued on a folded line
    public $headSent = false;
    public $pending = '';
    public $aborted = false;
    public $tooLarge = '';    // why the target's head was refused
    public $late = false;     // no response head within the deadline
    public $received = 0;
    public $declared = null;  // the target's Content-Length, when it sent one
    public $sentAt = null;    // when the whole request had gone out
    public $bodyLength = 0;
    public $timeout = 30;

    // Takes one head line; false stops the transfer.
    public function onHeaderLine(string $line): bool {
        $text = rtrim($line, "\r\n");
        if (preg_match('/^HTTP\/\d(?:\.\d)? (\d{3})(?: (.*))?$/', $text, $m)) {
            $reason = preg_replace('/[\x00-\x08\x0a-\x1f\x7f]/', '', $m[2] ?? '');
            $this->status = $m[1] . ' ' . $reason;
            $this->fields = [];
            $this->headBytes = strlen($line);
            $this->folded = false;
            return true;
        }
        $this->headBytes += strlen($line);
        if ($this->headBytes > CFP_MAX_HEAD) {
            $this->tooLarge = 'the target\'s response head is larger than ' . (CFP_MAX_HEAD >> 10) . ' KiB';
            return false;
        }
        if ($text === '') {
            $this->endOfHead();
            return true;
        }
        if ($text[0] === ' ' || $text[0] === "\t") {
            // A folded line: the field it continues goes too, since joining
            // would let a bare CR or LF inside it through.
            if (!$this->folded && $this->fields) array_pop($this->fields);
            $this->folded = true;
            return true;
        }
        $this->folded = false;
        if (!preg_match('/^[!#$%&\'*+.^_`|~0-9A-Za-z-]+:/', $text) ||
            preg_match('/[\x00-\x08\x0a-\x1f\x7f]/', $text)) {
            $this->folded = true;  // its folded continuation, if any, is dropped with it
            return true;
        }
        $this->fields[] = $text;
        if (count($this->fields) > CFP_MAX_FIELDS) {
            $this->tooLarge = 'the target sent more than ' . CFP_MAX_FIELDS . ' header fields';
            return false;
        }
        return true;
    }

    // The end of a head: a 1xx answer is followed by the real one.
    private function endOfHead(): void {
        if ($this->status === '' || $this->status[0] === '1' || $this->headSent) return;
        $this->pending = cfp_head($this->status, $this->fields);
        $this->headSent = true;
        foreach ($this->fields as $f) {
            if (preg_match('/^content-length:[ \t]*([0-9]{1,18})[ \t]*$/i', $f, $m)) $this->declared = (int)$m[1];
        }
    }

    // Takes a piece of the body; false stops the transfer.
    public function onBody(string $data): bool {
        if (!$this->headSent) return false;
        $this->received += strlen($data);
        $frame = $this->pending . cfp_frame($data);
        if ($this->declared !== null && $this->received >= $this->declared) {
            // The body is complete: this piece leaves with the end mark.
            $this->pending = $frame;
            return true;
        }
        echo $frame;
        $this->pending = '';
        flush();
        if (connection_aborted()) {
            $this->aborted = true;
            return false;
        }
        return true;
    }

    // The deadline for the response head runs from the moment the whole
    // request has gone out; false stops the transfer.
    public function onProgress(int $uploaded): bool {
        if ($this->headSent) return true;
        $now = microtime(true);
        if ($this->sentAt === null && $uploaded >= $this->bodyLength) $this->sentAt = $now;
        if ($this->sentAt !== null && $now - $this->sentAt > $this->timeout) {
            $this->late = true;
            return false;
        }
        return true;
    }
}

function cfp_relay($ch, array $settings, int $bodyLength): CfpRelay {
    $relay = new CfpRelay();
    $relay->bodyLength = $bodyLength;
    $relay->timeout = $settings['timeout'];
    curl_setopt_array($ch, [
        CURLOPT_HEADERFUNCTION => function ($ch, $line) use ($relay) {
            return $relay->onHeaderLine($line) ? strlen($line) : -1;
        },
        CURLOPT_WRITEFUNCTION => function ($ch, $data) use ($relay) {
            return $relay->onBody($data) ? strlen($data) : 0;
        },
        CURLOPT_NOPROGRESS => false,
        CURLOPT_XFERINFOFUNCTION => function ($ch, $dlTotal, $dlNow, $ulTotal, $ulNow) use ($relay) {
            return $relay->onProgress((int)$ulNow) ? 0 : 1;
        },
    ]);
    return $relay;
}

// What the proxy is told when the target's head never came.
function cfp_answer_failure($ch, CfpRelay $relay, bool $ok, string $host, int $timeout): void {
    if ($relay->tooLarge !== '') cfp_error($relay->tooLarge);
    if ($relay->late) cfp_timeout('the target ' . $host . ' sent no response within ' . $timeout . ' s');
    if (curl_errno($ch) === CURLE_OPERATION_TIMEDOUT) {
        cfp_timeout('the target ' . $host . ' did not answer in time (' . cfp_curl_failure($ch) . ')');
    }
    if ($ok) cfp_error('the target sent no usable response head');
    cfp_error('cannot fetch from ' . $host . ': ' . cfp_curl_failure($ch));
}

// ---------------------------------------------------------------- sealed channels (CFP/2)
//
// With a channel key every exchange is sealed (README.md, "Sealed channels"):
// the request body is the proxy's ephemeral X25519 public key, a secret-stream
// header and records; the answer is a secret-stream header and records. The
// opened request is the CFP/1 envelope, read by the code above through
// cfp_input_name(); everything the code above prints is sealed on its way out
// by an output handler, one record per write. Nothing else here knows.

const CFP_SEALED_TYPE = 'application/x-corvalen-sealed';
const CFP_SEALED_REQUEST_INFO = 'CFP/2 request key';
const CFP_SEALED_ANSWER_INFO = 'CFP/2 answer key';
const CFP_SEALED_MAX_CONTENT = 262143;   // content bytes of one record: 256 KiB with the end marker
const CFP_SEALED_MAX_RECORD = 262161;    // ciphertext bytes of one record: 256 KiB padded, and the tag

// The channel's secret key (32 bytes), '' for a channel without one. A key
// that is set but not usable stops every request: never unsealed instead.
function cfp_channel_key(): string {
    global $CORVALEN_CHANNEL_KEY;
    $text = cfp_env('CORVALEN_FETCH_KEY');
    $text = trim($text !== null ? $text : (string)$CORVALEN_CHANNEL_KEY);
    if ($text === '') return '';
    if (!function_exists('sodium_crypto_scalarmult')) {
        cfp_error('a channel key is set but the PHP sodium extension is missing on the fetch server');
    }
    $raw = base64_decode($text, true);
    if ($raw === false || strlen($raw) !== SODIUM_CRYPTO_SCALARMULT_SCALARBYTES) {
        cfp_error('the channel key is not usable (it must be the "secret:" line of "php index.php keygen")');
    }
    return $raw;
}

// [request key, answer key]: HKDF-SHA256 over the X25519 shared secret,
// salt = ephemeral public || channel public. Null for a low-order point.
function cfp_sealed_keys(string $secret, string $ephemeralPublic): ?array {
    try {
        $shared = sodium_crypto_scalarmult($secret, $ephemeralPublic);
    } catch (SodiumException $e) {
        return null;
    }
    $salt = $ephemeralPublic . sodium_crypto_scalarmult_base($secret);
    return [hash_hkdf('sha256', $shared, 32, CFP_SEALED_REQUEST_INFO, $salt),
            hash_hkdf('sha256', $shared, 32, CFP_SEALED_ANSWER_INFO, $salt)];
}

// Padded length of n content bytes: content, 0x80, zeros; at least 256
// bytes, above that Padmé (at most about 1/(2 log2 n) more).
function cfp_sealed_padded_size(int $n): int {
    $m = $n + 1;
    if ($m <= 256) return 256;
    $e = 0;
    while (($m >> ($e + 1)) !== 0) $e++;
    $s = 0;
    while (($e >> $s) !== 0) $s++;
    $mask = (1 << ($e - $s)) - 1;
    return ($m + $mask) & ~$mask;
}

// One record: 4 bytes of ciphertext length (big-endian, also the record's
// additional data), then the ciphertext of the padded content.
function cfp_sealed_record(&$state, string $content, bool $final): string {
    $padded = $content . "\x80" . str_repeat("\0", cfp_sealed_padded_size(strlen($content)) - strlen($content) - 1);
    $length = pack('N', strlen($padded) + SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_ABYTES);
    return $length . sodium_crypto_secretstream_xchacha20poly1305_push($state, $padded, $length,
        $final ? SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_TAG_FINAL
               : SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_TAG_MESSAGE);
}

function cfp_read_exact($in, int $n): ?string {
    $out = '';
    while (strlen($out) < $n) {
        $piece = fread($in, $n - strlen($out));
        if ($piece === false || $piece === '') return null;
        $out .= $piece;
    }
    return $out;
}

// Opens a sealed stream (header, then records) from $in into $out: '' when
// it ended with its final record and nothing after it, otherwise the reason.
function cfp_sealed_open_stream($in, string $key, $out): string {
    $header = cfp_read_exact($in, SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_HEADERBYTES);
    if ($header === null) return 'the sealed stream is cut short';
    $state = sodium_crypto_secretstream_xchacha20poly1305_init_pull($header, $key);
    for (;;) {
        $length = cfp_read_exact($in, 4);
        if ($length === null) return 'the sealed stream is cut short';
        $n = unpack('N', $length)[1];
        if ($n <= SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_ABYTES || $n > CFP_SEALED_MAX_RECORD) {
            return 'a sealed record has an impossible length';
        }
        $cipher = cfp_read_exact($in, $n);
        if ($cipher === null) return 'the sealed stream is cut short';
        $opened = sodium_crypto_secretstream_xchacha20poly1305_pull($state, $cipher, $length);
        if ($opened === false) return 'a sealed record failed authentication (altered, reordered or not for this key)';
        [$padded, $tag] = $opened;
        $content = rtrim($padded, "\0");
        if ($content === '' || substr($content, -1) !== "\x80") return 'a sealed record has no end marker';
        fwrite($out, substr($content, 0, -1));
        if ($tag === SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_TAG_FINAL) break;
        if ($tag !== SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_TAG_MESSAGE) return 'a sealed record has an unknown tag';
    }
    return fread($in, 1) === '' ? '' : 'data after the final sealed record';
}

// The output handler that seals the answer. Its first record starts with
// "<status> <marker>\r\n", the status and X-Corvalen-Fetch value that the
// code above set; on the wire every sealed answer is a 200.
function cfp_sealed_answer_handler(string $key): callable {
    $state = null;
    return function (string $out, int $phase) use ($key, &$state): string {
        $prefix = '';
        if ($state === null) {
            [$state, $prefix] = sodium_crypto_secretstream_xchacha20poly1305_init_push($key);
            $marker = 'none';
            foreach (headers_list() as $h) {
                if (stripos($h, 'X-Corvalen-Fetch:') === 0) $marker = trim(substr($h, 17));
            }
            $out = sprintf("%03d %s\r\n", http_response_code() ?: 200, $marker) . $out;
            http_response_code(200);
            header_remove('X-Corvalen-Fetch');
            header('Content-Type: ' . CFP_SEALED_TYPE);
            header('Cache-Control: no-store');
            header('X-Accel-Buffering: no');
        }
        $final = ($phase & PHP_OUTPUT_HANDLER_FINAL) !== 0;
        if ($out === '' && !$final) return $prefix;
        // A write longer than one record goes out as several.
        $sealed = $prefix;
        for ($at = 0; strlen($out) - $at > CFP_SEALED_MAX_CONTENT; $at += CFP_SEALED_MAX_CONTENT) {
            $sealed .= cfp_sealed_record($state, substr($out, $at, CFP_SEALED_MAX_CONTENT), false);
        }
        return $sealed . cfp_sealed_record($state, (string)substr($out, $at), $final);
    };
}

// The opened request, read through cfp_input_name() like php://input.
final class CfpOpenedRequest {
    public static $plain = null;  // php://temp stream
    public static $length = 0;
    public $context;
    private $at = 0;

    public function stream_open(string $path, string $mode, int $options, ?string &$opened): bool {
        return self::$plain !== null;
    }
    public function stream_read(int $count) {
        fseek(self::$plain, $this->at);
        $d = (string)fread(self::$plain, $count);
        $this->at += strlen($d);
        return $d;
    }
    public function stream_eof(): bool { return $this->at >= self::$length; }
    public function stream_tell(): int { return $this->at; }
    public function stream_seek(int $offset, int $whence): bool {
        if ($whence !== SEEK_SET || $offset < 0 || $offset > self::$length) return false;
        $this->at = $offset;
        return true;
    }
    public function stream_stat() { return ['size' => self::$length]; }
}

function cfp_input_name(): string { return CfpOpenedRequest::$plain !== null ? 'cfp-opened://request' : 'php://input'; }

$CFP_SEALED_LEVEL = 0;
// Output buffers below this level belong to the sealing (see cfp_main).
function cfp_sealed_output_level(): int { global $CFP_SEALED_LEVEL; return $CFP_SEALED_LEVEL; }

// Freshness of a sealed request, when no password check does it: the time
// and nonce inside its head, as for a signed one.
function cfp_sealed_check_fresh(array $settings, string $head): void {
    if (!preg_match('/\r\ntime: ([0-9]{1,12})\r\n/', $head, $t) || !preg_match('/\r\nnonce: ([0-9a-f]{32})\r\n/', $head, $n)) {
        cfp_refuse('the sealed envelope has no valid time and nonce');
    }
    $now = time();
    if (abs($now - (int)$t[1]) > $settings['max_skew']) {
        cfp_refuse('request time outside the allowed window (check the computer clock)');
    }
    cfp_record_nonce($settings, $n[1], $now);
}

// Opens a sealed request before cfp_main() reads it, and seals what it
// answers. A keyed fetch server takes nothing unsealed; one without a key
// says so to a sealed request.
function cfp_sealed_accept(): void {
    global $CFP_SEALED_LEVEL;
    $key = cfp_channel_key();
    $isPost = ($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST';
    $type = strtolower(trim(explode(';', $_SERVER['CONTENT_TYPE'] ?? '')[0]));
    if (!$isPost || ($type !== CFP_SEALED_TYPE && $type !== CFP_CONTENT_TYPE)) return;  // the sign of life
    if ($key === '') {
        if ($type === CFP_SEALED_TYPE) cfp_refuse('this fetch server has no channel key; its address must not carry #key=');
        return;
    }
    if ($type !== CFP_SEALED_TYPE) {
        cfp_refuse('this fetch server takes sealed requests only: its channel address needs #key=<public key>');
    }
    $in = fopen('php://input', 'rb');
    $ephemeral = $in ? cfp_read_exact($in, SODIUM_CRYPTO_SCALARMULT_BYTES) : null;
    if ($ephemeral === null) cfp_refuse('the sealed request is cut short');
    $keys = cfp_sealed_keys($key, $ephemeral);
    if ($keys === null) cfp_refuse('the sealed request has an unusable ephemeral key');
    // From here on every answer is sealed for the sender of this key.
    ob_start(cfp_sealed_answer_handler($keys[1]), 1);
    $CFP_SEALED_LEVEL = ob_get_level();
    $plain = fopen('php://temp/maxmemory:4194304', 'w+b');
    $problem = cfp_sealed_open_stream($in, $keys[0], $plain);
    fclose($in);
    if ($problem !== '') cfp_refuse($problem);
    CfpOpenedRequest::$plain = $plain;
    CfpOpenedRequest::$length = ftell($plain);
    stream_wrapper_register('cfp-opened', CfpOpenedRequest::class);
    rewind($plain);
    $settings = cfp_settings();
    if ($settings['password'] === '') cfp_sealed_check_fresh($settings, (string)fread($plain, 70000));
    // cfp_main() reads the opened envelope as if it had arrived unsealed.
    $_SERVER['CONTENT_TYPE'] = CFP_CONTENT_TYPE;
    $_SERVER['CONTENT_LENGTH'] = (string)CfpOpenedRequest::$length;
}

// "php index.php keygen": a new channel key pair. "php index.php public": the
// public key of the configured secret.
function cfp_cli(array $argv): int {
    $command = $argv[1] ?? '';
    if (!function_exists('sodium_crypto_scalarmult_base')) {
        fwrite(STDERR, "the PHP sodium extension is missing\n");
        return 1;
    }
    if ($command === 'keygen') {
        $secret = random_bytes(SODIUM_CRYPTO_SCALARMULT_SCALARBYTES);
    } elseif ($command === 'public') {
        $secret = cfp_channel_key();
        if ($secret === '') {
            fwrite(STDERR, "no channel key is set (\$CORVALEN_CHANNEL_KEY or CORVALEN_FETCH_KEY)\n");
            return 1;
        }
    } else {
        fwrite(STDERR, "usage: php index.php keygen | public\n");
        return 2;
    }
    $public = sodium_bin2base64(sodium_crypto_scalarmult_base($secret), SODIUM_BASE64_VARIANT_URLSAFE_NO_PADDING);
    if ($command === 'keygen') echo 'secret: ' . base64_encode($secret) . "\n";
    echo 'public: ' . $public . "\n";
    return 0;
}

// ---------------------------------------------------------------- main

function cfp_main(): void {
    cfp_refuse_hops();
    $method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
    $type = strtolower(trim(explode(';', $_SERVER['CONTENT_TYPE'] ?? '')[0]));
    if ($method !== 'POST' || $type !== CFP_CONTENT_TYPE) {
        // Anything but an envelope: a short sign of life.
        cfp_answer(200, 'ready', 'Corvalen fetch server (' . CFP_VERSION . ') ready; curl ' .
            (function_exists('curl_init') ? 'available' : 'MISSING'));
    }
    if (!function_exists('curl_init')) cfp_error('the PHP curl extension is not installed on the fetch server');
    $settings = cfp_settings();

    [$meta, $headers, $head] = cfp_read_envelope();
    if ($settings['password'] !== '') cfp_check_signature($settings, $meta, $head);
    [, $host, $port] = cfp_parse_target($meta['url']);
    $resolve = cfp_check_target($settings, $host, $port);

    $ch = cfp_new_curl($settings, $meta['url'], $headers, $resolve);
    $body = cfp_set_body($ch, $meta, strlen($head));
    $relay = cfp_relay($ch, $settings, $body === null ? 0 : (int)$meta['length']);

    @ini_set('zlib.output_compression', '0');
    @ini_set('output_buffering', '0');
    while (ob_get_level() > cfp_sealed_output_level()) ob_end_flush();
    set_time_limit(0);  // curl's own limits end the request

    $ok = curl_exec($ch);
    if ($body) fclose($body);
    if (!$relay->headSent) cfp_answer_failure($ch, $relay, (bool)$ok, $host, $settings['timeout']);
    if ($relay->aborted) exit;
    $error = $ok ? '' : cfp_curl_failure($ch);
    if (!$ok && curl_errno($ch) === CURLE_OPERATION_TIMEDOUT) {
        $error = 'the target stalled or took longer than allowed (' . $error . ')';
    }
    curl_close($ch);
    echo $relay->pending . cfp_end((bool)$ok, $error);
    flush();
}

if (PHP_SAPI !== 'cli') {
    cfp_sealed_accept();
    cfp_main();
} elseif (realpath($_SERVER['SCRIPT_FILENAME'] ?? '') === __FILE__) {
    exit(cfp_cli($argv));
}
