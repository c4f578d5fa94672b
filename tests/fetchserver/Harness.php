<?php
// What the fetch server's PHPUnit tests share: the script itself (loaded for
// its functions; nothing runs on the command line), targets, web servers
// to run it on (php -S, nginx + PHP-FPM with the configuration of
// tests/servers/nginx), and a client that plays the local proxy and keeps
// every byte it receives: the recording of the channel's leg.
//
// FETCHSERVER_DIR serves another copy of the script to the same tests
// (e.g. an older one). Run files go to a short folder under /tmp.

const FETCHSERVER_ROOT = __DIR__ . '/../..';

require_once FETCHSERVER_ROOT . '/fetchserver/index.php';

// A test class that runs channels against one target server with one
// channel key pair; every server its cases started is stopped after them.
abstract class ChannelTestCase extends PHPUnit\Framework\TestCase {
    protected static $target;
    protected static $secret;
    protected static $public;

    public static function setUpBeforeClass(): void {
        self::$target = Harness::target();
        [self::$secret, self::$public] = Harness::keyPair();
    }

    public static function tearDownAfterClass(): void {
        Harness::stopAll();
    }
}

final class Harness {
    private static $cleanups = [];

    public static function fetchserverDir(): string {
        return realpath(getenv('FETCHSERVER_DIR') ?: FETCHSERVER_ROOT . '/fetchserver');
    }

    public static function tempDir(string $prefix = 'cfp-'): string {
        for (;;) {
            $dir = '/tmp/' . $prefix . bin2hex(random_bytes(4));
            if (@mkdir($dir, 0755)) break;
        }
        self::$cleanups[] = function () use ($dir) { exec('rm -rf ' . escapeshellarg($dir)); };
        return $dir;
    }

    // Runs a shell command; its output is in the exception when it fails.
    public static function run(string $cmd): void {
        exec($cmd . ' 2>&1', $out, $rc);
        if ($rc !== 0) throw new RuntimeException($cmd . ': ' . implode("\n", $out));
    }

    // A test CA and a certificate for "localhost" it issued, in $dir:
    // $name-ca.crt and .key, $name.crt and .key.
    public static function localhostPki(string $dir, string $name): void {
        self::run("cd $dir && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name-ca.key " .
                  "-out $name-ca.crt -days 2 -subj '/CN=$name test CA' -addext basicConstraints=critical,CA:true " .
                  "-addext keyUsage=critical,keyCertSign");
        self::run("cd $dir && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key " .
                  "-out $name.csr -subj /CN=localhost");
        file_put_contents("$dir/$name.ext", "subjectAltName=DNS:localhost\n");
        self::run("cd $dir && openssl x509 -req -in $name.csr -CA $name-ca.crt -CAkey $name-ca.key -CAcreateserial " .
                  "-out $name.crt -days 2 -extfile $name.ext");
    }

    public static function freePort(): int {
        $s = stream_socket_server('tcp://127.0.0.1:0');
        $port = (int)substr(strrchr(stream_socket_get_name($s, false), ':'), 1);
        fclose($s);
        return $port;
    }

    // Starts a command in a process group of its own; returns [process, pid, pipes].
    public static function spawn(array $command, ?array $env = null, bool $pipeStdin = false): array {
        $descriptors = [0 => $pipeStdin ? ['pipe', 'r'] : ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'],
                 2 => ['file', '/dev/null', 'w']];
        $proc = proc_open(array_merge(['setsid'], $command), $descriptors, $pipes, null, $env);
        if (!is_resource($proc)) throw new RuntimeException('cannot start ' . $command[0]);
        $pid = proc_get_status($proc)['pid'];
        self::$cleanups[] = function () use ($proc, $pid) {
            @posix_kill(-$pid, SIGTERM);
            for ($i = 0; $i < 100 && proc_get_status($proc)['running']; $i++) usleep(50000);
            @posix_kill(-$pid, SIGKILL);
            proc_close($proc);
        };
        return [$proc, $pid, $pipes];
    }

    public static function stopAll(): void {
        while ($cleanup = array_pop(self::$cleanups)) $cleanup();
    }

    public static function waitForPort(int $port, float $seconds = 20): void {
        $deadline = microtime(true) + $seconds;
        while (microtime(true) < $deadline) {
            $s = @stream_socket_client('tcp://127.0.0.1:' . $port, $errno, $error, 1);
            if ($s) {
                fclose($s);
                return;
            }
            usleep(50000);
        }
        throw new RuntimeException('nothing listens on port ' . $port);
    }

    // tests/fetchserver/target_server.py; returns its port.
    public static function target(): int {
        [, , $pipes] = self::spawn(['python3', __DIR__ . '/target_server.py'], null, true);
        $port = (int)trim((string)fgets($pipes[1]));
        if ($port <= 0) throw new RuntimeException('the target server did not start');
        return $port;
    }

    // The body of the target's /marked/<n> (target_server.py, marked_body).
    public static function markedBody(int $n): string {
        $out = '';
        for ($i = 0; strlen($out) < $n; $i++) $out .= str_pad(sprintf('PLAINTEXT-MARK-%08d;', $i), 4096, '.');
        return substr($out, 0, $n);
    }

    // php -S serving the fetch server: [port, pid]. One worker: the pid is the one serving.
    public static function phpServer(array $env, array $ini = []): array {
        $port = self::freePort();
        $run = self::tempDir('cfp-php-');
        mkdir($run . '/tmp');
        $command = ['php', '-d', 'output_buffering=0', '-d', 'sys_temp_dir=' . $run . '/tmp'];
        foreach ($ini as $name => $value) array_push($command, '-d', $name . '=' . $value);
        array_push($command, '-S', '127.0.0.1:' . $port, '-t', self::fetchserverDir());
        $base = array_filter(getenv(), function ($k) { return strpos($k, 'CORVALEN_FETCH_') !== 0; }, ARRAY_FILTER_USE_KEY);
        [, $pid] = self::spawn($command, array_merge($base, ['PHP_CLI_SERVER_WORKERS' => '1'], $env));
        self::waitForPort($port);
        return [$port, $pid];
    }

    // nginx + PHP-FPM with the suite's configuration (tests/servers/nginx),
    // $env as fastcgi_param, $admin as php_admin_value of the pool.
    public static function fpmHost(array $env, array $admin = [], int $workers = 2): FpmHost {
        $run = self::tempDir('cfp-fpm-');
        mkdir($run . '/tmp', 01777);
        chmod($run . '/tmp', 01777);
        $port = self::freePort();
        $root = posix_geteuid() === 0;
        $extra = "access.log = $run/fpm-access.log\naccess.format = \"%r %M\"\n";
        foreach ($admin as $name => $value) $extra .= "php_admin_value[$name] = $value\n";
        $values = ['RUN' => $run, 'PORT' => (string)$port, 'DOCROOT' => self::fetchserverDir(),
                   'WORKERS' => (string)$workers, 'EXTRA' => $extra];
        $params = '';
        foreach ($env as $k => $v) $params .= "            fastcgi_param $k \"$v\";\n";
        file_put_contents($run . '/php-fpm.conf', self::render('nginx/php-fpm.conf',
            $values + ['USER' => $root ? "user = root\ngroup = root" : '']));
        file_put_contents($run . '/nginx.conf', self::render('nginx/nginx.conf',
            $values + ['USER' => $root ? 'user root;' : '', 'PARAMS' => $params]));
        $fpm = ['/usr/sbin/php-fpm8.2', '--nodaemonize', '--fpm-config', $run . '/php-fpm.conf', '--prefix', $run];
        if ($root) $fpm[] = '--allow-to-run-as-root';
        if (!is_executable($fpm[0])) $fpm[0] = trim((string)shell_exec('command -v php-fpm'));
        self::spawn($fpm);
        for ($i = 0; $i < 200 && !file_exists($run . '/php-fpm.sock'); $i++) usleep(50000);
        self::spawn(['nginx', '-p', $run, '-c', $run . '/nginx.conf', '-g', 'daemon off;']);
        self::waitForPort($port);
        return new FpmHost($port, $run);
    }

    private static function render(string $template, array $values): string {
        $text = file_get_contents(FETCHSERVER_ROOT . '/tests/servers/' . $template);
        foreach ($values as $name => $value) $text = str_replace('@' . $name . '@', $value, $text);
        return $text;
    }

    // ---- the proxy's part

    public static function keyPair(): array {
        $secret = random_bytes(32);
        return [base64_encode($secret), sodium_crypto_scalarmult_base($secret)];
    }

    // A CFP/1 envelope (no password).
    public static function envelope(string $url, string $method = 'GET', array $fields = [], string $body = ''): string {
        $head = "CFP/1\r\nmethod: $method\r\nurl: $url\r\ntime: " . time() . "\r\nnonce: " . bin2hex(random_bytes(16)) .
                "\r\nlength: " . strlen($body) . "\r\nauth: none\r\n";
        foreach ($fields as [$name, $value]) $head .= "h: $name: $value\r\n";
        return $head . "\r\n" . $body;
    }

    // [POST body, answer key]: the envelope sealed for the channel's public key, as the proxy does.
    public static function seal(string $channelPublic, string $envelope): array {
        $ephemeralSecret = random_bytes(32);
        $ephemeralPublic = sodium_crypto_scalarmult_base($ephemeralSecret);
        $shared = sodium_crypto_scalarmult($ephemeralSecret, $channelPublic);
        $salt = $ephemeralPublic . $channelPublic;
        $requestKey = hash_hkdf('sha256', $shared, 32, CFP_SEALED_REQUEST_INFO, $salt);
        $answerKey = hash_hkdf('sha256', $shared, 32, CFP_SEALED_ANSWER_INFO, $salt);
        $aesAnswerKey = hash_hkdf('sha256', $shared, 32, CFP_SEALED_AES_ANSWER_INFO, $salt);
        [$state, $out] = sodium_crypto_secretstream_xchacha20poly1305_init_push($requestKey);
        $records = str_split($envelope, 262143);
        foreach ($records as $i => $r) $out .= cfp_sealed_record($state, $r, $i === count($records) - 1);
        return [$ephemeralPublic . $out, $answerKey, $aesAnswerKey];
    }

    // The envelope with the "seal" field a proxy with AES-256-GCM adds.
    public static function offering(string $envelope, string $offer = CFP_SEAL_AES_GCM): string {
        return preg_replace('/^auth: (\S+)\r\n/m', "auth: \$1\r\n" . CFP_SEAL_OFFER_FIELD . ": $offer\r\n", $envelope, 1);
    }

    // [problem, content, record lengths] of an AES-256-GCM answer stream, read
    // as the proxy reads it: records in order, the last one marked final.
    public static function openSealedAes(string $key, string $wire): array {
        $content = '';
        $lengths = [];
        for ($at = 0, $counter = 0; $at + 4 <= strlen($wire); $counter++) {
            $word = unpack('N', substr($wire, $at, 4))[1];
            $n = $word & ~CFP_SEALED_FINAL_BIT;
            if ($n <= CFP_SEALED_AES_TAG || $n > CFP_SEALED_MAX_RECORD) return ['impossible length', $content, $lengths];
            if ($at + 4 + $n > strlen($wire)) break;
            $lengths[] = $n;
            $padded = sodium_crypto_aead_aes256gcm_decrypt(substr($wire, $at + 4, $n), substr($wire, $at, 4),
                                                           "\0\0\0\0" . pack('J', $counter), $key);
            if ($padded === false) return ['a record failed authentication', $content, $lengths];
            $plain = rtrim($padded, "\0");
            if ($plain === '' || substr($plain, -1) !== "\x80") return ['no end marker', $content, $lengths];
            $content .= substr($plain, 0, -1);
            $at += 4 + $n;
            if ($word & CFP_SEALED_FINAL_BIT) {
                return [$at === strlen($wire) ? '' : 'data after the final record', $content, $lengths];
            }
        }
        return ['cut short', $content, $lengths];
    }

    public static function post(string $type, string $body, string $path = '/index.php'): string {
        return "POST $path HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: $type\r\nContent-Length: " . strlen($body) .
               "\r\nConnection: close\r\n\r\n" . $body;
    }

    // Sends a request and returns every byte that came back until the server closed.
    public static function exchange(int $port, string $request, float $timeout = 60, ?callable $onBytes = null): string {
        $s = stream_socket_client('tcp://127.0.0.1:' . $port, $errno, $error, 10);
        if (!$s) throw new RuntimeException("cannot connect to $port: $error");
        stream_set_timeout($s, (int)$timeout);
        for ($at = 0; $at < strlen($request);) {
            $n = fwrite($s, substr($request, $at, 1 << 20));
            if (!$n) break;
            $at += $n;
        }
        $recording = '';
        while (!feof($s)) {
            $piece = fread($s, 1 << 20);
            if ($piece === false || ($piece === '' && stream_get_meta_data($s)['timed_out'])) break;
            $recording .= $piece;
            if ($onBytes) $onBytes(strlen($recording));
        }
        fclose($s);
        return $recording;
    }

    // [status, [[name, value]...], body] of a raw HTTP/1.1 answer, de-chunked.
    public static function parse(string $raw): array {
        $end = strpos($raw, "\r\n\r\n");
        if ($end === false) return [0, [], ''];
        $lines = explode("\r\n", substr($raw, 0, $end));
        $status = (int)explode(' ', array_shift($lines))[1];
        $fields = [];
        $chunked = false;
        foreach ($lines as $line) {
            [$name, $value] = array_map('trim', explode(':', $line, 2)) + [1 => ''];
            $fields[] = [$name, $value];
            if (strtolower($name) === 'transfer-encoding' && stripos($value, 'chunked') !== false) $chunked = true;
        }
        $body = substr($raw, $end + 4);
        if (!$chunked) return [$status, $fields, $body];
        $plain = '';
        for ($at = 0; ($eol = strpos($body, "\r\n", $at)) !== false;) {
            $size = hexdec(substr($body, $at, $eol - $at));
            if ($size === 0) break;
            $plain .= substr($body, $eol + 2, $size);
            $at = $eol + 2 + $size + 2;
        }
        return [$status, $fields, $plain];
    }

    public static function field(array $fields, string $name): ?string {
        foreach ($fields as [$n, $v]) if (strcasecmp($n, $name) === 0) return $v;
        return null;
    }

    // [problem, content]: problem '' when the stream ended with its final record.
    public static function openSealed(string $key, string $wire): array {
        $in = fopen('php://memory', 'w+b');
        fwrite($in, $wire);
        rewind($in);
        $out = fopen('php://temp', 'w+b');
        $problem = cfp_sealed_open_stream($in, $key, $out);
        rewind($out);
        return [$problem, stream_get_contents($out)];
    }

    // [status line, fields, body, end line] of a CFP/1 answer body.
    public static function parseCfp(string $answer): array {
        $end = strpos($answer, "\r\n\r\n");
        if ($end === false) return ['', [], '', ''];
        $lines = explode("\r\n", substr($answer, 0, $end));
        $status = array_shift($lines);
        $body = '';
        $at = $end + 4;
        while (($eol = strpos($answer, "\r\n", $at)) !== false) {
            $size = hexdec(substr($answer, $at, $eol - $at));
            if ($size === 0) return [$status, $lines, $body, substr($answer, $eol + 2)];
            $body .= substr($answer, $eol + 2, $size);
            $at = $eol + 2 + $size;
        }
        return [$status, $lines, $body, ''];
    }
}

final class FpmHost {
    public $port;
    public $run;

    public function __construct(int $port, string $run) {
        $this->port = $port;
        $this->run = $run;
    }

    // Peak memory of the last request the pool served (bytes), from its access log.
    public function lastRequestMemory(): int {
        $lines = file($this->run . '/fpm-access.log', FILE_IGNORE_NEW_LINES) ?: ['0'];
        return (int)substr(strrchr(end($lines), ' '), 1);
    }

    // The pool's processes as its status page tells them.
    public function processes(): array {
        $raw = Harness::exchange($this->port, "GET /fpm-status?full&json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        [, , $body] = Harness::parse($raw);
        return json_decode($body, true)['processes'] ?? [];
    }

    // Peak resident memory of each worker, from /proc (kB).
    public function workerPeaksKb(): array {
        $out = [];
        foreach ($this->processes() as $p) {
            $status = @file_get_contents('/proc/' . $p['pid'] . '/status');
            if ($status !== false && preg_match('/^VmHWM:\s+(\d+) kB/m', $status, $m)) $out[$p['pid']] = (int)$m[1];
        }
        return $out;
    }

    public function tempBytes(): int {
        $total = 0;
        foreach (glob($this->run . '/tmp/*') ?: [] as $f) $total += is_file($f) ? (int)@filesize($f) : 0;
        return $total;
    }
}
