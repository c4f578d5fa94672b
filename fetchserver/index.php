<?php
// Corvalen fetch server (protocol CFP/1 and its sealed form CFP/2, see
// README.md).
//
// Put this file on a PHP 7.4+ host with the curl extension (and sodium for
// a sealed channel). The local proxy of the tunnel service sends each
// browser request here as one POST; this script performs it and streams the
// answer back as it arrives. Anything else gets the decoy answer, the one a
// bare web server gives for a missing file.
//
// The flow is cfp_main() at the end: take the request (cfp_take_request),
// serve it (cfp_serve) and answer refusals in one place. Every byte of an
// answer goes out through a writer (CfpPlainWriter, CfpSealedWriter) and
// CfpWire, which throws away anything else printed and, should the script
// end any other way, leaves the answer cut rather than write a byte more.

// Whatever an auto_prepend_file or an extension printed is dropped, and no
// warning is shown (PHP's start-up warnings leave before any buffer exists:
// keep display_startup_errors off, see README.md).
while (ob_get_level() > 0) @ob_end_clean();
@ini_set('display_errors', '0');
@ini_set('zlib.output_compression', '0');

// ---------------------------------------------------------------- settings
// Each has an environment variable that, when set, takes its place.
//
// The channel's secret key, the "secret:" line of "php index.php keygen"
// (CORVALEN_FETCH_KEY). Set: every exchange is sealed and nothing unsealed is
// taken; the channel address then ends in "#key=" and the "public:" line.
$CORVALEN_CHANNEL_KEY = '';
// Shared password (CORVALEN_FETCH_PASSWORD). Empty: requests are accepted
// unsigned.
$CORVALEN_PASSWORD = '';
// Targets on loopback, link-local, private and other special-purpose
// addresses (and on any address of this host) are refused unless this is
// true (CORVALEN_FETCH_ALLOW_PRIVATE=1).
$CORVALEN_ALLOW_PRIVATE = false;
// Target ports that may be reached; '*' allows any (CORVALEN_FETCH_PORTS,
// comma-separated, or '*').
$CORVALEN_PORTS = [80, 443, 8080, 8443];
// A signed or sealed request is valid this many seconds either side of our clock.
$CORVALEN_MAX_SKEW = 300;
// Seconds for the connection to the target.
$CORVALEN_CONNECT_TIMEOUT = 10;
// Seconds the target may take for its response head once it has the whole
// request (CORVALEN_FETCH_TIMEOUT). Keep it at the proxy's `timeout`.
$CORVALEN_TIMEOUT = 30;
// A transfer below 1 byte/s for this many seconds is cut (CORVALEN_FETCH_STALL).
$CORVALEN_STALL_TIMEOUT = 60;
// No request holds a worker longer than this many seconds, upload and
// answer included (CORVALEN_FETCH_MAX_TIME). Raise it for long downloads.
$CORVALEN_MAX_TIME = 300;
// The largest request body passed on, in bytes (CORVALEN_FETCH_MAX_UPLOAD);
// checked as the body streams in, before anything is kept of a larger one.
$CORVALEN_MAX_UPLOAD = 128 * 1048576;
// The answer to anything that is not a request of this channel: the status,
// the content type and the body (CORVALEN_FETCH_DECOY_STATUS,
// CORVALEN_FETCH_DECOY_TYPE, and CORVALEN_FETCH_DECOY_FILE naming a file
// whose bytes are the body, e.g. the web server's own 404 page).
$CORVALEN_DECOY_STATUS = 404;
$CORVALEN_DECOY_TYPE = 'text/html';
$CORVALEN_DECOY_BODY = "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n" .
                       "<center><h1>404 Not Found</h1></center>\r\n</body>\r\n</html>\r\n";
// ------------------------------------------------------------------------

// ---------------------------------------------------------------- protocol
// Shared with the local proxy, which names them in
// package/proxy/fetch/fetch_protocol.h; tests/fetchserver/ProtocolConstantsTest.php
// holds the two sides together.
const CFP_CONTENT_TYPE = 'application/x-corvalen-fetch';
const CFP_SEALED_TYPE = 'application/x-corvalen-sealed';
const CFP_VERSION = 'CFP/1';
const CFP_MARKER_FIELD = 'X-Corvalen-Fetch';
const CFP_MAC_LENGTH = 64;
// Head limits, the same as the local proxy's for any HTTP head: 100 header
// fields and 64 KiB. The envelope head adds the meta lines and the "h: "
// prefixes to what the browser sent.
const CFP_MAX_FIELDS = 100;
const CFP_MAX_HEAD = 65536;
// Content bytes of a full sealed record, both ways: with the end marker
// exactly 256 KiB, a size class of its own.
const CFP_SEALED_RECORD_CONTENT = 262143;

const CFP_MAX_ENVELOPE_HEAD = CFP_MAX_HEAD + 4096;
const CFP_BLOCK = 1048576;
const CFP_SEALED_REQUEST_INFO = 'CFP/2 request key';
const CFP_SEALED_ANSWER_INFO = 'CFP/2 answer key';
// The longest ciphertext of a record: a full one (content, marker, tag).
const CFP_SEALED_MAX_RECORD = CFP_SEALED_RECORD_CONTENT + 1 + 17;
// The answer's cipher (README.md, "Answer ciphers"): a proxy that can open
// AES-256-GCM says so in the sealed envelope's "seal" field; a host with
// hardware AES then seals the answer with it, under a key of its own, and
// says so in the answer's content type. Otherwise XChaCha20-Poly1305.
const CFP_SEAL_OFFER_FIELD = 'seal';
const CFP_SEAL_AES_GCM = 'aes-256-gcm';
const CFP_SEALED_AES_TYPE = 'application/x-corvalen-sealed; cipher=aes-256-gcm';
const CFP_SEALED_AES_ANSWER_INFO = 'CFP/2 answer key aes-256-gcm';
const CFP_SEALED_AES_TAG = 16;
const CFP_SEALED_FINAL_BIT = 0x80000000;
// The answer's pieces (curl hands over 16 KiB at a time) are gathered into
// records of up to CFP_SEALED_RECORD_CONTENT bytes; what is held goes out
// once the target pauses this long, and never waits longer than the hold.
const CFP_SEALED_PAUSE = 0.002;
const CFP_SEALED_HOLD = 0.02;

// ---------------------------------------------------------------- refusals

// Why a request is not carried out, thrown where the reason is found and
// answered in one place (cfp_main): inside the seal on a sealed channel, as
// a CFP/1 refusal on an open one.
final class CfpRefusal extends Exception {
    public $status;
    public $marker;

    private function __construct(int $status, string $marker, string $text) {
        parent::__construct($text);
        $this->status = $status;
        $this->marker = $marker;
    }
    // The fetch server will not do it (403).
    public static function refused(string $why): self { return new self(403, 'refused', 'refused: ' . $why); }
    // The fetch server could not do it (502).
    public static function failed(string $why): self { return new self(502, 'error', 'error: ' . $why); }
    // The target did not answer in time: the proxy shows its time-out page (504).
    public static function late(string $why): self { return new self(504, 'error', 'error: ' . $why); }
    // A limit of the channel for this client (429): which one, its size and
    // the seconds until it resets, in fields the proxy's page reads.
    public static function limited(string $which, int $max, int $reset, string $words): self {
        return new self(429, 'refused', sprintf('refused: limit=%s max=%d reset=%d; %s', $which, $max, $reset, $words));
    }
    // The shared store cannot be used, so no request is checked for replay
    // and none is carried out (503).
    public static function unavailable(string $why): self {
        return new self(503, 'refused', 'refused: store=unavailable; the fetch server\'s shared store cannot be used (' .
                        $why . '), so nothing was fetched');
    }
}

// A request that is not one of this channel's, as far as anyone may tell:
// it gets the decoy answer and learns nothing.
final class CfpDecoy extends Exception {}

// ---------------------------------------------------------------- the wire

// The only way out for the bytes of an answer. Once guarded, whatever is
// printed between two sends (a warning, an extension's text, a fatal
// error's message) lands in a buffer that the next send empties first, and
// a request that ends any way but through finish() is left cut: the buffer
// is thrown away, nothing more is written, and a sealed answer lacks its
// final record, which the proxy refuses.
final class CfpWire {
    private static $finished = false;

    public static function guard(): void {
        register_shutdown_function([self::class, 'atShutdown']);
        ob_start();  // a plain buffer, no handler: nothing here can pass unexamined
    }

    public static function send(string $bytes): void {
        if (self::$finished) return;
        cfp_count_out(strlen($bytes));
        ob_clean();
        echo $bytes;
        ob_flush();
        flush();
    }

    // The answer's last bytes, and its end. On PHP-FPM they leave together
    // with the end of the request in one write: the web server takes the
    // whole rest at once and passes it on as one piece, where a flush and
    // then the end would wake it twice and send the proxy two.
    public static function finish(string $last = ''): void {
        if (self::$finished) return;
        cfp_count_out(strlen($last));
        ob_clean();
        echo $last;
        self::$finished = true;
        if (function_exists('fastcgi_finish_request')) {
            @fastcgi_finish_request();
        } elseif ($last !== '') {
            ob_flush();
            flush();
        }
    }

    public static function atShutdown(): void {
        while (ob_get_level() > 0) @ob_end_clean();
        if (!self::$finished) {
            self::$finished = true;
            if (!headers_sent()) http_response_code(500);
            if (function_exists('fastcgi_finish_request')) @fastcgi_finish_request();
        }
        // Whatever PHP would still print goes nowhere.
        ob_start(function () { return ''; });
    }
}

// Where the answer of one request goes: the status and marker once, then
// its bytes, then its end.
interface CfpWriter {
    public function begin(int $status, string $marker, string $type): void;
    public function write(string $bytes): void;
    // The last bytes, then the end.
    public function end(string $last = ''): void;
    public function begun(): bool;
    // The target paused: whatever is held back goes out now.
    public function flush(): void;
    // Bytes held back for the next record.
    public function holding(): bool;
}

// An open channel's answer: the HTTP status and the marker field say what
// it is (CFP/1).
final class CfpPlainWriter implements CfpWriter {
    private $begun = false;

    public function begin(int $status, string $marker, string $type): void {
        cfp_clear_fields();
        http_response_code($status);
        header('Content-Type: ' . $type);
        header('Cache-Control: no-store');
        header('X-Accel-Buffering: no');
        header(CFP_MARKER_FIELD . ': ' . $marker);
        $this->begun = true;
    }
    public function write(string $bytes): void { CfpWire::send($bytes); }
    public function end(string $last = ''): void { CfpWire::finish($last); }
    public function begun(): bool { return $this->begun; }
    public function flush(): void {}
    public function holding(): bool { return false; }
}

// A sealed channel's answer (CFP/2): HTTP 200 whatever happened; records of
// at most CFP_SEALED_RECORD_CONTENT bytes, the first starting with
// "<status> <marker>\r\n", the last one final. Writes are gathered into
// records (held at most CFP_SEALED_HOLD seconds); the final record carries
// what is left. XChaCha20-Poly1305: a secret-stream header first, as every
// proxy reads it. AES-256-GCM (only for a proxy that offered it): no header,
// the nonce counts the records (cfp_sealed_aes_record).
final class CfpSealedWriter implements CfpWriter {
    private $key;
    private $aes;
    private $state = null;
    private $records = 0;  // AES-GCM: records sealed so far, the nonce of the next
    private $header = '';  // XChaCha20: the stream header, sent with the first record
    private $held = '';    // content of the next record: the status line, then answer bytes
    private $heldSince = 0.0;

    public function __construct(string $answerKey, bool $aes = false) {
        $this->key = $answerKey;
        $this->aes = $aes;
    }

    public function begin(int $status, string $marker, string $type): void {
        cfp_clear_fields();
        http_response_code(200);
        header('Content-Type: ' . ($this->aes ? CFP_SEALED_AES_TYPE : CFP_SEALED_TYPE));
        header('Cache-Control: no-store');
        header('X-Accel-Buffering: no');
        if ($this->aes) {
            $this->state = true;
        } else {
            [$this->state, $this->header] = sodium_crypto_secretstream_xchacha20poly1305_init_push($this->key);
        }
        $this->held = sprintf("%03d %s\r\n", $status, $marker);
        $this->heldSince = microtime(true);
    }

    public function write(string $bytes): void {
        if ($bytes === '') return;
        if ($this->held === '') $this->heldSince = microtime(true);
        $this->held .= $bytes;
        $full = intdiv(strlen($this->held), CFP_SEALED_RECORD_CONTENT) * CFP_SEALED_RECORD_CONTENT;
        if ($full > 0) {
            $this->send($this->seal(substr($this->held, 0, $full), false));
            $this->held = (string)substr($this->held, $full);
            $this->heldSince = microtime(true);
        }
        if ($this->held !== '' && microtime(true) - $this->heldSince >= CFP_SEALED_HOLD) $this->flush();
    }

    public function flush(): void {
        if ($this->held === '') return;
        $content = $this->held;
        $this->held = '';
        $this->send($this->seal($content, false));
    }

    public function end(string $last = ''): void {
        $this->write($last);
        $content = $this->held;
        $this->held = '';
        CfpWire::finish($this->header . $this->seal($content, true));
        $this->header = '';
    }

    public function begun(): bool { return $this->state !== null; }
    public function holding(): bool { return $this->held !== ''; }

    // $content in records of CFP_SEALED_RECORD_CONTENT bytes, the last one
    // final when $final.
    private function seal(string $content, bool $final): string {
        $out = '';
        $at = 0;
        do {
            $piece = (string)substr($content, $at, CFP_SEALED_RECORD_CONTENT);
            $at += CFP_SEALED_RECORD_CONTENT;
            $last = $final && $at >= strlen($content);
            $out .= $this->aes ? cfp_sealed_aes_record($this->key, $this->records++, $piece, $last)
                               : cfp_sealed_record($this->state, $piece, $last);
        } while ($at < strlen($content));
        return $out;
    }

    private function send(string $records): void {
        CfpWire::send($this->header . $records);
        $this->header = '';
    }
}

// No field of PHP's or of an earlier step: only what the answer sets.
function cfp_clear_fields(): void { header_remove(); }

function cfp_answer_refusal(CfpWriter $writer, CfpRefusal $refusal): void {
    cfp_note_answer($refusal->status, $refusal->marker, $refusal->getMessage());
    if ($writer->begun()) return;  // too late to say anything: the answer stays cut
    $writer->begin($refusal->status, $refusal->marker, 'text/plain; charset=utf-8');
    $writer->end($refusal->getMessage() . "\n");
}

// What a web server gives for a file it does not have (or what the host
// chose): the same bytes whatever was asked, naming nothing.
function cfp_answer_decoy(array $settings): void {
    cfp_clear_fields();
    @ini_set('default_charset', '');  // the type as set, without PHP's "; charset=UTF-8"
    http_response_code($settings['decoy_status']);
    $body = cfp_decoy_body($settings['decoy_body']);
    header('Content-Type: ' . $settings['decoy_type']);
    header('Content-Length: ' . strlen($body));
    CfpWire::finish($body);
}

// ---------------------------------------------------------------- settings from the environment

// A variable of the web server's environment: FPM's env[...] and nginx's
// fastcgi_param reach getenv(); Apache's SetEnv reaches $_SERVER as well.
function cfp_env(string $name): ?string {
    $value = getenv($name);
    if ($value === false && isset($_SERVER[$name]) && is_string($_SERVER[$name])) $value = $_SERVER[$name];
    return $value === false ? null : (string)$value;
}

function cfp_number(?string $text, int $fallback): int {
    return ($text !== null && preg_match('/^[0-9]{1,12}$/', $text) && (int)$text > 0) ? (int)$text : $fallback;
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

// The decoy's bytes, read only when it is given.
function cfp_decoy_body(string $fallback): string {
    $file = cfp_env('CORVALEN_FETCH_DECOY_FILE');
    if ($file === null || $file === '') return $fallback;
    $body = @file_get_contents($file, false, null, 0, 1048576);
    return $body === false ? $fallback : $body;
}

function cfp_settings(): array {
    global $CORVALEN_PASSWORD, $CORVALEN_ALLOW_PRIVATE, $CORVALEN_PORTS, $CORVALEN_MAX_SKEW,
           $CORVALEN_CONNECT_TIMEOUT, $CORVALEN_TIMEOUT, $CORVALEN_STALL_TIMEOUT, $CORVALEN_MAX_TIME,
           $CORVALEN_MAX_UPLOAD, $CORVALEN_DECOY_STATUS, $CORVALEN_DECOY_TYPE, $CORVALEN_DECOY_BODY;
    $password = cfp_env('CORVALEN_FETCH_PASSWORD');
    $decoyStatus = cfp_number(cfp_env('CORVALEN_FETCH_DECOY_STATUS'), (int)$CORVALEN_DECOY_STATUS);
    $decoyType = cfp_env('CORVALEN_FETCH_DECOY_TYPE');
    return [
        'password' => $password !== null ? $password : (string)$CORVALEN_PASSWORD,
        'allow_private' => $CORVALEN_ALLOW_PRIVATE || cfp_env('CORVALEN_FETCH_ALLOW_PRIVATE') === '1',
        'ports' => cfp_port_list($CORVALEN_PORTS),
        'max_skew' => (int)$CORVALEN_MAX_SKEW,
        'connect_timeout' => (int)$CORVALEN_CONNECT_TIMEOUT,
        'timeout' => cfp_number(cfp_env('CORVALEN_FETCH_TIMEOUT'), (int)$CORVALEN_TIMEOUT),
        'stall' => cfp_number(cfp_env('CORVALEN_FETCH_STALL'), (int)$CORVALEN_STALL_TIMEOUT),
        'max_time' => cfp_number(cfp_env('CORVALEN_FETCH_MAX_TIME'), (int)$CORVALEN_MAX_TIME),
        'max_upload' => cfp_number(cfp_env('CORVALEN_FETCH_MAX_UPLOAD'), (int)$CORVALEN_MAX_UPLOAD),
        'decoy_status' => $decoyStatus >= 200 && $decoyStatus <= 599 ? $decoyStatus : 404,
        'decoy_type' => $decoyType !== null && preg_match('/^[\x20-\x7e]{1,200}$/', $decoyType) ? $decoyType
                                                                                             : (string)$CORVALEN_DECOY_TYPE,
        'decoy_body' => (string)$CORVALEN_DECOY_BODY,  // unless CORVALEN_FETCH_DECOY_FILE names one: cfp_decoy_body()
        'ca_file' => cfp_env('CORVALEN_FETCH_CAFILE'),
        'ca_path' => cfp_env('CORVALEN_FETCH_CAPATH'),
        'started' => $_SERVER['REQUEST_TIME_FLOAT'] ?? microtime(true),
    ];
}

// Seconds left of the request's overall bound.
function cfp_time_left(array $settings): float {
    return $settings['started'] + $settings['max_time'] - microtime(true);
}

// ---------------------------------------------------------------- the incoming request

// One request as it arrived: the writer its answer goes through, and the
// CFP/1 envelope, read from php://input on an open channel and from the
// opened seal on a sealed one.
final class CfpRequest {
    public $writer;
    public $sealed;
    public $length = 0;       // envelope bytes
    private $requestKey = '';
    private $aesAnswerKey = '';
    private $opened = null;   // sealed: the opened envelope (memory, then a temporary file)
    private $input = null;    // sealed: the request body, read up to the sealed stream

    public static function open(int $length): self {
        $r = new self();
        $r->writer = new CfpPlainWriter();
        $r->sealed = false;
        $r->length = $length;
        return $r;
    }

    // The ephemeral key first: without a key agreement there is nothing to
    // answer inside a seal.
    public static function sealed(string $channelSecret, int $length): self {
        $in = fopen('php://input', 'rb');
        $ephemeral = $in ? cfp_read_exact($in, SODIUM_CRYPTO_SCALARMULT_BYTES) : null;
        $keys = $ephemeral === null ? null : cfp_sealed_keys($channelSecret, $ephemeral);
        if ($keys === null) throw new CfpDecoy();
        $r = new self();
        $r->writer = new CfpSealedWriter($keys[1]);
        $r->sealed = true;
        $r->requestKey = $keys[0];
        $r->aesAnswerKey = $keys[2];
        $r->length = $length;
        $r->input = $in;
        return $r;
    }

    // Once the envelope is read: its answer in AES-256-GCM where the proxy
    // offered it and this host has it. Refusals before this point go out in
    // XChaCha20-Poly1305, which every proxy reads.
    public function chooseAnswerCipher(array $meta): void {
        if ($this->sealed && !$this->writer->begun() && cfp_answer_aes($meta)) {
            $this->writer = new CfpSealedWriter($this->aesAnswerKey, true);
        }
    }

    // Opens the sealed stream whole before any of it is acted upon. A stream
    // that does not authenticate to its final record gets the decoy; one of
    // this channel that is too large, or too slow, a sealed refusal.
    public function openSeal(array $settings): void {
        if (!$this->sealed) return;
        $in = $this->input;
        $this->input = null;
        $this->opened = fopen('php://temp/maxmemory:4194304', 'w+b');
        $limit = $settings['max_upload'] + CFP_MAX_ENVELOPE_HEAD + CFP_MAC_LENGTH;
        // A POST longer than the largest envelope allowed is refused after
        // its first record: only then is it known to be this channel's.
        if ($this->length > cfp_sealed_request_bound($limit)) $limit = 0;
        $problem = cfp_sealed_open_stream($in, $this->requestKey, $this->opened, $limit, $settings);
        fclose($in);
        if ($problem === 'too large') throw cfp_too_large($settings);
        if ($problem === 'too slow') throw CfpRefusal::late('the request took longer than this fetch server allows');
        if ($problem !== '') throw new CfpDecoy();
        $this->length = ftell($this->opened);
    }

    // A handle on the envelope at byte $offset.
    public function stream(int $offset) {
        if ($this->sealed) {
            if (fseek($this->opened, $offset) !== 0) throw CfpRefusal::refused('cannot read the request');
            return $this->opened;
        }
        $s = fopen('php://input', 'rb');
        if ($s === false) throw CfpRefusal::refused('cannot read the request');
        if ($offset > 0 && @fseek($s, $offset) !== 0) {
            for ($skip = $offset; $skip > 0;) {
                $d = fread($s, min($skip, CFP_BLOCK));
                if ($d === false || $d === '') throw CfpRefusal::refused('request body incomplete');
                $skip -= strlen($d);
            }
        }
        return $s;
    }
}

function cfp_too_large(array $settings): CfpRefusal {
    return CfpRefusal::refused('the request body is larger than this fetch server takes (' .
                               intdiv($settings['max_upload'], 1048576) . ' MiB)');
}

// An upper bound of the sealed length of an envelope of $plain bytes.
function cfp_sealed_request_bound(int $plain): int {
    return 32 + 24 + (intdiv($plain, CFP_SEALED_RECORD_CONTENT) + 1) * (4 + CFP_SEALED_MAX_RECORD);
}

// What came in, and the writer of its answer. Anything that is not a POST
// of this channel's kind, with a length, gets the decoy: a GET, an unsealed
// envelope to a keyed server, a sealed one to a server without a key.
function cfp_take_request(array $settings, ?string $channelSecret): CfpRequest {
    $method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
    $type = strtolower(trim(explode(';', (string)($_SERVER['CONTENT_TYPE'] ?? ''))[0]));
    $length = (string)($_SERVER['CONTENT_LENGTH'] ?? '');
    if ($method !== 'POST' || !preg_match('/^[0-9]{1,18}$/', $length) || $channelSecret === null) {
        throw new CfpDecoy();
    }
    if ($channelSecret === '') {
        if ($type !== CFP_CONTENT_TYPE) throw new CfpDecoy();
        return CfpRequest::open((int)$length);
    }
    if ($type !== CFP_SEALED_TYPE) throw new CfpDecoy();
    return CfpRequest::sealed($channelSecret, (int)$length);
}

// The envelope head: [meta fields, browser header fields, head bytes].
function cfp_read_envelope(CfpRequest $request): array {
    $in = $request->stream(0);
    $head = '';
    $headEnd = false;
    while (strlen($head) <= CFP_MAX_ENVELOPE_HEAD) {
        $piece = fread($in, 8192);
        if ($piece === false || $piece === '') break;
        $head .= $piece;
        $headEnd = strpos($head, "\r\n\r\n");
        if ($headEnd !== false) break;
    }
    if ($headEnd === false) {
        if (strlen($head) > CFP_MAX_ENVELOPE_HEAD) throw CfpRefusal::refused('envelope head too large');
        throw CfpRefusal::refused('malformed envelope (no head)');
    }
    if ($headEnd + 4 > CFP_MAX_ENVELOPE_HEAD) throw CfpRefusal::refused('envelope head too large');
    $head = substr($head, 0, $headEnd + 4);
    $lines = explode("\r\n", substr($head, 0, $headEnd));
    if (array_shift($lines) !== CFP_VERSION) throw CfpRefusal::refused('unsupported protocol version');
    $meta = [];
    $headers = [];
    foreach ($lines as $line) {
        $colon = strpos($line, ': ');
        if ($colon === false) throw CfpRefusal::refused('malformed envelope line');
        $key = substr($line, 0, $colon);
        $value = substr($line, $colon + 2);
        if ($key === 'h') {
            if (!preg_match('/^([!#$%&\'*+.^_`|~0-9A-Za-z-]+):[ \t]*(.*)$/s', $value, $m) ||
                preg_match('/[\x00-\x08\x0a-\x1f\x7f]/', $m[2])) {
                throw CfpRefusal::refused('malformed header field in envelope');
            }
            $headers[] = [$m[1], $m[2]];
            if (count($headers) > CFP_MAX_FIELDS) {
                throw CfpRefusal::refused('more than ' . CFP_MAX_FIELDS . ' header fields');
            }
        } elseif (isset($meta[$key])) {
            throw CfpRefusal::refused('duplicate envelope field ' . $key);
        } else {
            $meta[$key] = $value;
        }
    }
    foreach (['method', 'url', 'time', 'nonce', 'length', 'auth'] as $key) {
        if (!isset($meta[$key])) throw CfpRefusal::refused('envelope field missing: ' . $key);
    }
    if (!preg_match('/^[!#$%&\'*+.^_`|~0-9A-Za-z-]+$/', $meta['method'])) throw CfpRefusal::refused('invalid method');
    if (!preg_match('/^[0-9]{1,18}$/', $meta['length'])) throw CfpRefusal::refused('invalid body length');
    if (!preg_match('/^[0-9]{1,12}$/', $meta['time'])) throw CfpRefusal::refused('invalid time');
    if (!preg_match('/^[0-9a-f]{32}$/', $meta['nonce'])) throw CfpRefusal::refused('invalid nonce');
    if ($meta['auth'] !== 'none' && $meta['auth'] !== 'hmac-sha256') throw CfpRefusal::refused('unknown auth scheme');
    $total = strlen($head) + (int)$meta['length'] + ($meta['auth'] === 'hmac-sha256' ? CFP_MAC_LENGTH : 0);
    if ($request->length !== $total) throw CfpRefusal::refused('envelope length does not match the request');
    return [$meta, $headers, $head];
}

// ---------------------------------------------------------------- authentication and admission

// HMAC-SHA256 over head and body.
function cfp_check_signature(array $settings, CfpRequest $request, array $meta, string $head): void {
    if ($meta['auth'] !== 'hmac-sha256') {
        throw CfpRefusal::refused('this fetch server requires a password (set "password" in proxy.ini)');
    }
    $ctx = hash_init('sha256', HASH_HMAC, $settings['password']);
    hash_update($ctx, $head);
    $s = $request->stream(strlen($head));
    $left = (int)$meta['length'];
    while ($left > 0) {
        $d = fread($s, min($left, CFP_BLOCK));
        if ($d === false || $d === '') break;
        hash_update($ctx, $d);
        $left -= strlen($d);
    }
    $mac = $left === 0 ? (string)fread($s, CFP_MAC_LENGTH) : '';
    if ($left !== 0 || strlen($mac) !== CFP_MAC_LENGTH) throw CfpRefusal::refused('request body incomplete');
    if (!hash_equals(hash_final($ctx), strtolower($mac))) {
        throw CfpRefusal::refused('signature mismatch (wrong password, or the request was altered)');
    }
}

// A fetch server never passes a fetch-protocol request on, so that no
// envelope can name a fetch server (this one under another name, behind NAT,
// or another one) and go round: a request must say it is an envelope to be
// taken as one, and no request of ours does.
function cfp_check_nesting(array $headers): void {
    foreach ($headers as [$name, $value]) {
        if (strtolower($name) === 'content-type' &&
            (stripos($value, CFP_CONTENT_TYPE) !== false || stripos($value, CFP_SEALED_TYPE) !== false)) {
            throw CfpRefusal::refused('nested envelope: a fetch server does not pass the fetch protocol on');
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
    if ((strpos($block, ':') !== false) !== (strlen($bin) === 16)) return false;  // the other family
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
// (cfp_is_own asks for them only where a bind cannot tell.)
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

// Whether an address reaches this host: all of 127/8, the unspecified
// addresses, the one the request came in on, and every address this host
// can bind: those its interfaces carry, and those a local route gives it.
// One bind costs a few microseconds where listing the interfaces costs 30
// and more with every interface, on every request that leaves the host.
// Where a bind cannot tell (no sockets extension, another error than "not
// an address of this host", or a system that lets any address be bound:
// ip_nonlocal_bind), the list of the interfaces decides, as it did alone.
function cfp_is_own(string $ip): bool {
    $bin = @inet_pton($ip);
    if ($bin === false) return false;
    if (strlen($bin) === 16 && substr($bin, 0, 12) === str_repeat("\0", 10) . "\xff\xff") $bin = substr($bin, 12);
    if (strlen($bin) === 4 && ord($bin[0]) === 127) return true;  // all of 127/8 is this host
    if ($bin === str_repeat("\0", strlen($bin))) return true;      // 0.0.0.0 and ::
    if ($bin === @inet_pton((string)($_SERVER['SERVER_ADDR'] ?? ''))) return true;
    $bound = cfp_bindable($bin);
    if ($bound === false) return false;
    // A documentation address is never this host's: if it binds, any does.
    if ($bound === true && cfp_bindable(inet_pton(strlen($bin) === 4 ? '192.0.2.1' : '2001:db8::1')) === false) {
        return true;
    }
    return in_array($bin, cfp_own_addresses(), true);
}

// Whether a UDP socket binds to the address (port 0: nothing is taken):
// true, false when it is not one of this host's (EADDRNOTAVAIL), null when
// that cannot be told.
function cfp_bindable(string $bin): ?bool {
    if (!function_exists('socket_create') || !defined('SOCKET_EADDRNOTAVAIL')) return null;
    $socket = @socket_create(strlen($bin) === 4 ? AF_INET : AF_INET6, SOCK_DGRAM, SOL_UDP);
    if ($socket === false) return null;
    $bound = @socket_bind($socket, (string)inet_ntop($bin), 0);
    $error = $bound ? 0 : socket_last_error($socket);
    socket_close($socket);
    if ($bound) return true;
    return $error === SOCKET_EADDRNOTAVAIL ? false : null;
}

// ---------------------------------------------------------------- the target

// [scheme, host (without brackets), port] of the target URL.
function cfp_parse_target(string $url): array {
    $parts = parse_url($url);
    if ($parts === false || !isset($parts['scheme'], $parts['host']) ||
        !in_array(strtolower($parts['scheme']), ['http', 'https'], true) || isset($parts['user']) ||
        preg_match('/[\x00-\x20\x7f]/', $url)) {
        throw CfpRefusal::refused('invalid target URL');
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
    if ($port === $ownPort && $host === $ownHost) throw CfpRefusal::refused('the target is this fetch server');
    $addresses = cfp_resolve($host);
    if (!$addresses) throw CfpRefusal::failed('cannot resolve ' . $host);
    foreach ($addresses as $ip) {
        if ($port === $ownPort && cfp_is_own($ip)) throw CfpRefusal::refused('the target is this fetch server');
    }
    if ($settings['ports'] !== null && !in_array($port, $settings['ports'], true)) {
        throw CfpRefusal::refused('target port ' . $port . ' not allowed (allowed: ' . implode(', ', $settings['ports']) . ')');
    }
    foreach ($addresses as $ip) {
        if (!$settings['allow_private']) {
            if (!cfp_is_public($ip)) {
                throw CfpRefusal::refused('target address not allowed (loopback, link-local, private or reserved)');
            }
            if (cfp_is_own($ip)) throw CfpRefusal::refused('target address not allowed (this host)');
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

// ---------------------------------------------------------------- the request to the target

// The browser's fields for the target, minus those curl sets itself; nothing
// of ours is added, so the target sees what the browser sent.
function cfp_request_headers(array $headers): array {
    $out = ['Expect:'];
    $hasAccept = false;
    $own = ['host', 'content-length', 'transfer-encoding', 'connection', 'expect'];
    foreach ($headers as [$name, $value]) {
        $lower = strtolower($name);
        if (in_array($lower, $own, true)) continue;
        if ($lower === 'accept') $hasAccept = true;
        $out[] = $name . ': ' . $value;
    }
    if (!$hasAccept) $out[] = 'Accept:';  // no header of curl's own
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
        CURLOPT_TIMEOUT => max(1, (int)ceil(cfp_time_left($settings))),
        CURLOPT_BUFFERSIZE => CFP_BLOCK,
        CURLOPT_TCP_NODELAY => true,
        CURLOPT_ENCODING => null,  // bodies pass as the target sent them
        // PHP ignores SIGPIPE in every SAPI and curl sends with MSG_NOSIGNAL,
        // so curl need not save and restore the handler around each of its
        // calls (some twenty system calls a request); it resolves no name
        // either (an address or CURLOPT_RESOLVE), so no alarm is needed.
        CURLOPT_NOSIGNAL => true,
    ]);
    if (defined('CURLOPT_PROTOCOLS')) curl_setopt($ch, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
    if ($resolve) curl_setopt($ch, CURLOPT_RESOLVE, $resolve);
    cfp_set_trust($ch, $settings, strncasecmp($url, 'https:', 6) === 0);
    return $ch;
}

// The target's certificate is always checked (peer and host name) against
// the system's CAs. curl would parse the whole system bundle again for every
// request (20-60 ms of CPU); instead it gets the hashed CA folder, where it
// looks up only the issuers it needs, and one certificate of that folder as
// its CA file, which it insists on. CORVALEN_FETCH_CAPATH names another
// hashed folder (made with "openssl rehash"); CORVALEN_FETCH_CAFILE a PEM
// bundle trusted besides. Without a hashed folder curl keeps its default.
// A plain-HTTP target (redirects are not followed) needs no trust store.
function cfp_set_trust($ch, array $settings, bool $https = true): void {
    curl_setopt($ch, CURLOPT_SSL_VERIFYPEER, true);
    curl_setopt($ch, CURLOPT_SSL_VERIFYHOST, 2);
    if (!$https) return;
    [$caFile, $caPath] = cfp_trust_store($settings);
    if ($caPath !== '') curl_setopt($ch, CURLOPT_CAPATH, $caPath);
    if ($caFile !== '') curl_setopt($ch, CURLOPT_CAINFO, $caFile);
}

// [CA file, hashed CA folder], '' where curl's default stays.
function cfp_trust_store(array $settings): array {
    $extra = (string)$settings['ca_file'];
    if ($extra !== '' && (!is_file($extra) || !is_readable($extra))) {
        throw CfpRefusal::failed('CORVALEN_FETCH_CAFILE names no readable file');
    }
    $folder = (string)$settings['ca_path'];
    if ($folder === '') $folder = cfp_system_ca_folder();
    $first = $folder === '' ? '' : cfp_known_hashed_ca($folder);
    if ($first === '') return [$extra, ''];
    return [$extra !== '' ? $extra : $first, $folder];
}

// The folder of the system's hashed CA certificates, where OpenSSL looks
// (SSL_CERT_DIR, then its build's default), else the usual one.
function cfp_system_ca_folder(): string {
    $candidates = [];
    $env = getenv('SSL_CERT_DIR');
    if (is_string($env) && $env !== '') $candidates[] = explode(PATH_SEPARATOR, $env)[0];
    if (function_exists('openssl_get_cert_locations')) {
        $candidates[] = (string)(openssl_get_cert_locations()['default_cert_dir'] ?? '');
    }
    $candidates[] = '/etc/ssl/certs';
    foreach ($candidates as $dir) {
        if ($dir !== '' && is_dir($dir)) return $dir;
    }
    return '';
}

// cfp_first_hashed_ca, remembered in the temporary folder: listing the CA
// folder costs 0.1-0.5 ms, more than the rest of a small request. What the
// file names is used only when it is a hashed certificate of that very
// folder, so a file planted there cannot add a CA of its own.
function cfp_known_hashed_ca(string $folder): string {
    $memo = rtrim(sys_get_temp_dir(), '/\\') . DIRECTORY_SEPARATOR . 'corvalen-fetch-ca-' .
            substr(hash('sha256', "cfp-ca-folder\0" . $folder), 0, 16);
    $name = @file_get_contents($memo);
    if (is_string($name) && cfp_is_hashed_ca_name($name) && is_file($folder . '/' . $name)) return $folder . '/' . $name;
    $first = cfp_first_hashed_ca($folder);
    if ($first !== '') {
        $temporary = $memo . '.' . bin2hex(random_bytes(6));
        if (@file_put_contents($temporary, basename($first)) !== false) @rename($temporary, $memo);
        @unlink($temporary);
    }
    return $first;
}

function cfp_is_hashed_ca_name(string $name): bool { return (bool)preg_match('/^[0-9a-f]{8}\.[0-9]+$/D', $name); }

// A certificate of a hashed folder ("<8 hex digits>.<n>"), '' for none.
function cfp_first_hashed_ca(string $folder): string {
    $dir = @opendir($folder);
    if ($dir === false) return '';
    $found = '';
    while (($name = readdir($dir)) !== false) {
        if (cfp_is_hashed_ca_name($name) && is_file($folder . '/' . $name)) {
            $found = $folder . '/' . $name;
            break;
        }
    }
    closedir($dir);
    return $found;
}

// Method and body of the request; the body stream (or null) is returned so
// that it stays open while curl reads it.
function cfp_set_body($ch, CfpRequest $request, array $meta, int $offset) {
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
    $body = $request->stream($offset);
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

function cfp_head(string $status, array $fields): string {
    $out = CFP_VERSION . ' ' . $status . "\r\n";
    foreach ($fields as $f) $out .= $f . "\r\n";
    return $out . "\r\n";
}

function cfp_frame(string $data): string { return dechex(strlen($data)) . "\r\n" . $data; }

function cfp_end(bool $ok, string $error): string {
    return "0\r\n" . ($ok ? "ok\r\n" : 'error ' . preg_replace('/[\r\n]+/', ' ', $error) . "\r\n");
}

// One relay of the target's answer through the writer: the head as curl
// delivers its lines, then the body block by block, each written as it
// arrives. At most one block is held back: the envelope head until the
// first piece of the body, and the piece that completes a declared length,
// so that it leaves with the end mark.
final class CfpRelay {
    public $status = '';
    public $fields = [];
    public $headBytes = 0;
    public $folded = false;   // the last field was continued on a folded line
    public $headSent = false;
    public $aborted = false;
    public $headRefused = '';  // why the target's head was refused (too large, unclear length)
    public $late = false;     // no response head within the deadline
    public $received = 0;
    public $declared = null;  // the target's Content-Length, when it framed the body by it
    public $sentAt = null;    // when the whole request had gone out
    public $bodyLength = 0;
    public $timeout = 30;
    private $writer;
    private $held = '';

    public function __construct(CfpWriter $writer) { $this->writer = $writer; }

    // Takes one head line; false stops the transfer.
    public function onHeaderLine(string $line): bool {
        $text = rtrim($line, "\r\n");
        if (strncmp($text, 'HTTP/', 5) === 0 && preg_match('/^HTTP\/\d(?:\.\d)? (\d{3})(?: (.*))?$/', $text, $m)) {
            $reason = preg_replace('/[\x00-\x08\x0a-\x1f\x7f]/', '', $m[2] ?? '');
            $this->status = $m[1] . ' ' . $reason;
            $this->fields = [];
            $this->headBytes = strlen($line);
            $this->folded = false;
            return true;
        }
        $this->headBytes += strlen($line);
        if ($this->headBytes > CFP_MAX_HEAD) {
            $this->headRefused = 'the target\'s response head is larger than ' . (CFP_MAX_HEAD >> 10) . ' KiB';
            return false;
        }
        if ($text === '') return $this->endOfHead();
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
            $this->headRefused = 'the target sent more than ' . CFP_MAX_FIELDS . ' header fields';
            return false;
        }
        return true;
    }

    // The end of a head: a 1xx answer is followed by the real one.
    private function endOfHead(): bool {
        if ($this->status === '' || $this->status[0] === '1' || $this->headSent) return true;
        if (!$this->settleFraming()) return false;
        $this->writer->begin(200, 'ok', CFP_CONTENT_TYPE);
        $this->held = cfp_head($this->status, $this->fields);
        $this->headSent = true;
        return true;
    }

    // A body framed by Transfer-Encoding has no length of its own: curl takes
    // it apart by its chunks, and a Content-Length beside it is dropped, as
    // HTTP/1.1 says; it would frame the browser's copy differently. Lengths
    // that disagree end the answer.
    private function settleFraming(): bool {
        $chunked = false;
        $lengths = [];
        foreach ($this->fields as $f) {
            // One pattern for both (a field holds no line break, see onHeaderLine).
            if (!preg_match('/^(?:(transfer-encoding)|content-length):[ \t]*(.*?)[ \t]*$/i', $f, $m)) continue;
            if ($m[1] !== '') $chunked = true;
            else $lengths[] = $m[2];
        }
        if ($chunked) {
            $this->fields = array_values(array_filter($this->fields, function ($f) {
                return !preg_match('/^content-length:/i', $f);
            }));
            return true;
        }
        if (!$lengths) return true;
        if (count(array_unique($lengths)) !== 1 || !preg_match('/^[0-9]{1,18}$/', $lengths[0])) {
            $this->headRefused = 'the target\'s answer has an unclear length';
            return false;
        }
        $this->declared = (int)$lengths[0];
        return true;
    }

    // Takes a piece of the body; false stops the transfer.
    public function onBody(string $data): bool {
        if (!$this->headSent) return false;
        $this->received += strlen($data);
        $frame = $this->held . cfp_frame($data);
        $this->held = '';
        if ($this->declared !== null && $this->received >= $this->declared) {
            $this->held = $frame;  // the body is complete: this piece leaves with the end mark
            return true;
        }
        $this->writer->write($frame);
        if (connection_aborted()) {
            $this->aborted = true;
            return false;
        }
        return true;
    }

    public function finish(bool $ok, string $error): void {
        $last = $this->held . cfp_end($ok, $error);
        $this->held = '';
        $this->writer->end($last);
    }

    // The deadline for the response head runs from the moment the whole
    // request has gone out; false stops the transfer. Asked by the transfer
    // loop (cfp_run_transfer) at least once a second, not by curl's progress
    // callback, which calls into PHP a dozen times for even a small answer.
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

function cfp_relay($ch, CfpWriter $writer, array $settings, int $bodyLength): CfpRelay {
    $relay = new CfpRelay($writer);
    $relay->bodyLength = $bodyLength;
    $relay->timeout = $settings['timeout'];
    curl_setopt_array($ch, [
        CURLOPT_HEADERFUNCTION => function ($ch, $line) use ($relay) {
            return $relay->onHeaderLine($line) ? strlen($line) : -1;
        },
        CURLOPT_WRITEFUNCTION => function ($ch, $data) use ($relay) {
            return $relay->onBody($data) ? strlen($data) : 0;
        },
    ]);
    return $relay;
}

// Why the target's head never came.
function cfp_failure_before_head($ch, CfpRelay $relay, bool $ok, string $host, int $timeout): CfpRefusal {
    if ($relay->headRefused !== '') return CfpRefusal::failed($relay->headRefused);
    if ($relay->late) return CfpRefusal::late('the target ' . $host . ' sent no response within ' . $timeout . ' s');
    if (curl_errno($ch) === CURLE_OPERATION_TIMEDOUT) {
        return CfpRefusal::late('the target ' . $host . ' did not answer in time (' . cfp_curl_failure($ch) . ')');
    }
    if ($ok) return CfpRefusal::failed('the target sent no usable response head');
    return CfpRefusal::failed('cannot fetch from ' . $host . ': ' . cfp_curl_failure($ch));
}

// curl_exec, but run here so that the writer's held bytes leave as soon as
// the target pauses: while the answer streams, its pieces gather into large
// records; a pause of CFP_SEALED_PAUSE seconds flushes them. Until the
// target's head has come, each round (at least one a second) also checks
// its deadline (CfpRelay::onProgress) and ends the transfer past it. True
// when the transfer ended well (curl_errno and curl_error tell otherwise).
function cfp_run_transfer($ch, CfpWriter $writer, ?CfpRelay $relay = null): bool {
    $multi = curl_multi_init();
    curl_multi_add_handle($multi, $ch);
    $result = CURLE_OK;
    $uploaded = defined('CURLINFO_SIZE_UPLOAD_T') ? CURLINFO_SIZE_UPLOAD_T : CURLINFO_SIZE_UPLOAD;
    do {
        $status = curl_multi_exec($multi, $running);
        if ($status !== CURLM_OK) break;
        if ($running && $relay !== null && !$relay->headSent && !$relay->onProgress((int)curl_getinfo($ch, $uploaded))) {
            $result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if ($running && curl_multi_select($multi, $writer->holding() ? CFP_SEALED_PAUSE : 1.0) <= 0) $writer->flush();
    } while ($running);
    while (($done = curl_multi_info_read($multi)) !== false) {
        if ($done['handle'] === $ch) $result = $done['result'];
    }
    curl_multi_remove_handle($multi, $ch);
    curl_multi_close($multi);
    return $status === CURLM_OK && $result === CURLE_OK;
}

// Runs the request at the target and relays its answer.
function cfp_fetch(array $settings, CfpRequest $request, array $meta, array $headers, string $head,
                   string $host, array $resolve): void {
    if (cfp_time_left($settings) < 1) throw CfpRefusal::late('the request took longer than this fetch server allows');
    $ch = cfp_new_curl($settings, $meta['url'], $headers, $resolve);
    $body = cfp_set_body($ch, $request, $meta, strlen($head));
    $relay = cfp_relay($ch, $request->writer, $settings, $body === null ? 0 : (int)$meta['length']);
    set_time_limit(0);  // curl's own limits end the request
    $ok = cfp_run_transfer($ch, $request->writer, $relay);
    if (!$relay->headSent) throw cfp_failure_before_head($ch, $relay, (bool)$ok, $host, $settings['timeout']);
    if ($relay->aborted) return;  // the proxy left: the answer stays cut
    $error = $ok ? '' : cfp_curl_failure($ch);
    if (!$ok && curl_errno($ch) === CURLE_OPERATION_TIMEDOUT) {
        $error = 'the target stalled or took longer than allowed (' . $error . ')';
    }
    curl_close($ch);
    $relay->finish((bool)$ok, $error);
}

// ---------------------------------------------------------------- sealing (CFP/2)
//
// With a channel key every exchange is sealed (README.md, "Sealed channels"):
// the request body is the proxy's ephemeral X25519 public key, a secret-stream
// header and records; the answer is a secret-stream header and records,
// written by CfpSealedWriter.

// The channel's secret key: 32 bytes, '' for a channel without one, null for
// a key that is set but not usable, which stops every request: never
// unsealed instead ("php index.php check" says why).
function cfp_channel_key(): ?string {
    global $CORVALEN_CHANNEL_KEY;
    $text = cfp_env('CORVALEN_FETCH_KEY');
    $text = trim($text !== null ? $text : (string)$CORVALEN_CHANNEL_KEY);
    if ($text === '') return '';
    if (!function_exists('sodium_crypto_scalarmult')) return null;
    $raw = base64_decode($text, true);
    if ($raw === false || strlen($raw) !== SODIUM_CRYPTO_SCALARMULT_SCALARBYTES) return null;
    return $raw;
}

// [request key, answer key, AES-GCM answer key]: HKDF-SHA256 over the X25519
// shared secret, salt = ephemeral public || channel public, one info text
// each: the answer cipher is bound into its key. Null for a low-order point.
// One extract, then one expand per key (HMAC-SHA256 of info || 0x01: 32
// bytes need one block), as hash_hkdf would compute each.
function cfp_sealed_keys(string $secret, string $ephemeralPublic): ?array {
    try {
        $shared = sodium_crypto_scalarmult($secret, $ephemeralPublic);
    } catch (SodiumException $e) {
        return null;
    }
    $prk = hash_hmac('sha256', $shared, $ephemeralPublic . cfp_channel_public($secret), true);
    $keys = [];
    foreach ([CFP_SEALED_REQUEST_INFO, CFP_SEALED_ANSWER_INFO, CFP_SEALED_AES_ANSWER_INFO] as $info) {
        $keys[] = hash_hmac('sha256', $info . "\x01", $prk, true);
    }
    return $keys;
}

// The channel's public key, which every exchange's key derivation names. An
// X25519 operation costs more than a request's whole replay check, so it is
// made once and kept in the temporary folder, under a name only the secret
// gives, with a MAC under the secret: a file another user of the host put
// there (or a torn one) is made again instead of failing every exchange.
function cfp_channel_public(string $secret): string {
    $path = rtrim(sys_get_temp_dir(), '/\\') . DIRECTORY_SEPARATOR . 'corvalen-fetch-public-' .
            substr(hash('sha256', "cfp-channel-public\0" . $secret), 0, 32);
    $known = @file_get_contents($path);
    if (is_string($known) && strlen($known) === SODIUM_CRYPTO_SCALARMULT_BYTES + 32) {
        $public = substr($known, 0, SODIUM_CRYPTO_SCALARMULT_BYTES);
        if (hash_equals(cfp_channel_public_mac($secret, $public), substr($known, SODIUM_CRYPTO_SCALARMULT_BYTES))) {
            return $public;
        }
    }
    $public = sodium_crypto_scalarmult_base($secret);
    $record = $public . cfp_channel_public_mac($secret, $public);
    $temporary = $path . '.' . bin2hex(random_bytes(6));
    if (@file_put_contents($temporary, $record) === strlen($record)) @rename($temporary, $path);
    @unlink($temporary);
    return $public;
}

function cfp_channel_public_mac(string $secret, string $public): string {
    return hash_hmac('sha256', "cfp-channel-public-mac\0" . $public, $secret, true);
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

// One AES-256-GCM record, number $counter of its answer: 4 bytes of
// ciphertext length with the top bit set on the final record (the word is
// also the additional data, so the mark is authenticated), the ciphertext
// of the padded content, the 16-byte tag. The nonce is four zero bytes and
// the counter (8 bytes): each key seals one answer, so no nonce comes twice
// under a key.
function cfp_sealed_aes_record(string $key, int $counter, string $content, bool $final): string {
    $padded = $content . "\x80" . str_repeat("\0", cfp_sealed_padded_size(strlen($content)) - strlen($content) - 1);
    $length = pack('N', (strlen($padded) + CFP_SEALED_AES_TAG) | ($final ? CFP_SEALED_FINAL_BIT : 0));
    $nonce = "\0\0\0\0" . pack('J', $counter);
    if (cfp_aes_engine() === 'openssl') {
        $tag = '';
        $cipher = openssl_encrypt($padded, 'aes-256-gcm', $key, OPENSSL_RAW_DATA, $nonce, $tag, $length, CFP_SEALED_AES_TAG);
        return $length . $cipher . $tag;
    }
    return $length . sodium_crypto_aead_aes256gcm_encrypt($padded, $length, $nonce, $key);
}

// Which library seals AES-256-GCM answers here: 'openssl' (the faster one) or
// 'sodium' where the processor has AES instructions (sodium says so), ''
// where it has none or the host turned it off (CORVALEN_FETCH_SEAL_CIPHER=
// xchacha20-poly1305): software AES is slower than XChaCha20 and not
// constant-time.
function cfp_aes_engine(): string {
    static $engine = null;
    if ($engine === null) {
        $engine = '';
        $setting = strtolower(trim((string)cfp_env('CORVALEN_FETCH_SEAL_CIPHER')));
        if ($setting !== 'xchacha20-poly1305' && function_exists('sodium_crypto_aead_aes256gcm_is_available') &&
            sodium_crypto_aead_aes256gcm_is_available()) {
            $engine = function_exists('openssl_encrypt') && @openssl_cipher_iv_length('aes-256-gcm') === 12
                ? 'openssl' : 'sodium';
        }
    }
    return $engine;
}

// Whether the answer is sealed with AES-256-GCM: the proxy offered it in the
// sealed envelope (so nobody on the way can take the offer out) and this
// host seals it in hardware.
function cfp_answer_aes(array $meta): bool {
    $offer = preg_split('/[\s,]+/', strtolower((string)($meta[CFP_SEAL_OFFER_FIELD] ?? '')), -1, PREG_SPLIT_NO_EMPTY);
    return in_array(CFP_SEAL_AES_GCM, $offer, true) && cfp_aes_engine() !== '';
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
// it ended with its final record and nothing after it, 'too large' when its
// content passed $limit bytes (checked once a record has opened), 'too slow'
// past the request's time bound, otherwise the reason it did not open.
function cfp_sealed_open_stream($in, string $key, $out, int $limit = PHP_INT_MAX, ?array $settings = null): string {
    $header = cfp_read_exact($in, SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_HEADERBYTES);
    if ($header === null) return 'the sealed stream is cut short';
    $state = sodium_crypto_secretstream_xchacha20poly1305_init_pull($header, $key);
    $total = 0;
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
        $total += strlen($content) - 1;
        if ($total > $limit || $limit === 0) return 'too large';
        if ($settings !== null && cfp_time_left($settings) <= 0) return 'too slow';
        fwrite($out, substr($content, 0, -1));
        if ($tag === SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_TAG_FINAL) break;
        if ($tag !== SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_TAG_MESSAGE) return 'a sealed record has an unknown tag';
    }
    return fread($in, 1) === '' ? '' : 'data after the final sealed record';
}

// ---------------------------------------------------------------- shared state: replay record, limits, counters
//
// Every request that passed its authentication is admitted once, in
// cfp_admit(): its nonce recorded, a slot of its client's in-flight
// allowance taken, the client's daily bytes checked. cfp_state_end() runs
// once when the request ends, however it ends (a shutdown function, so also
// after an exit or a fatal error): the slot goes back, the bytes and the
// counters are added. A worker that dies outright leaves its slot to expire.
//
// With CORVALEN_FETCH_REDIS every node of a channel keeps this state in one
// Redis (one round trip to admit, one to end); without it the node keeps it
// in a bounded set of files of its own. A store that cannot be reached
// refuses every request: nothing is fetched unchecked.
//
//   CORVALEN_FETCH_REDIS         tcp://host[:port][?auth=...&user=...&db=N&prefix=...&timeout=S]
//                                unix:///path/to/redis.sock[?auth=...]
//   CORVALEN_FETCH_DAILY_BYTES   bytes per client address per UTC day: 1G, 500M, 0 = none
//   CORVALEN_FETCH_MAX_INFLIGHT  requests in flight per client address; 0 = none
//   CORVALEN_FETCH_WORKERS       the channel's workers (pm.max_children of all nodes);
//                                without MAX_INFLIGHT a client may hold half of them
//   CORVALEN_FETCH_STATUS_TOKEN  turns the status page on (README.md)

// Without either setting: enough for a browser, and meant for a host with
// far more workers than this.
const CFP_DEFAULT_MAX_INFLIGHT = 16;
// A slot outlives the longest request by this many seconds before it expires.
const CFP_SLOT_MARGIN = 120;
// A request made this many seconds before the replay record began is still
// taken (the proxy's clock may be a little behind); one made earlier may
// have been recorded in a record since lost (a Redis restarted without its
// data, a temporary folder emptied) and is refused.
const CFP_SINCE_GRACE = 10;

// The store could not be reached or used.
final class CfpStoreDown extends Exception {}

interface CfpStore {
    // Records the nonce, takes a slot and checks the day's bytes in one step:
    // '' when admitted, otherwise 'replay', 'restarted', 'in-flight',
    // 'daily-bytes' or 'full'. Refusals are counted by the store itself.
    public function admit(CfpAdmission $a, array $limits): string;
    // Gives the slot back, adds the bytes sent and the counters.
    public function finish(CfpAdmission $a, array $counts): void;
    // Adds counters of a request that was never admitted.
    public function count(array $counts): void;
    // Counters of every node, plus 'in_flight'.
    public function totals(): array;
}

final class CfpAdmission {
    public $client = '';      // the client's address, hashed (never stored in clear)
    public $id = '';          // this request's slot
    public $nonce = null;     // 32 hex digits, or null when the request is not signed
    public $time = 0;         // the request's own time
    public $now = 0;
    public $slotExpiry = 0;
    public $bytesIn = 0;
    public $bytesOut = 0;
}

final class CfpState {
    public static $settings = null;  // the request's settings, for its end
    public static $store = null;
    public static $admission = null;
    public static $bytesOut = 0;
    public static $outcome = null;  // [status, marker, text] of the answer given
    public static $counted = false; // the store counted the refusal itself
    public static $down = false;    // the store could not be used: not tried again
    public static $watched = false; // cfp_state_end() will run
}

function cfp_size(?string $text, string $name): int {
    if ($text === null || trim($text) === '') return 0;
    if (!preg_match('/^\s*([0-9]{1,15})\s*([KMGT]?)i?B?\s*$/i', $text, $m)) {
        throw CfpRefusal::failed($name . ' is not a size (e.g. 1G, 500M)');
    }
    return (int)$m[1] << (10 * (int)strpos(' KMGT', strtoupper($m[2] === '' ? ' ' : $m[2])));
}

// A count a host set (null when unset).
function cfp_count_setting(string $name): ?int {
    $text = cfp_env($name);
    if ($text === null || trim($text) === '') return null;
    if (!preg_match('/^\s*[0-9]{1,6}\s*$/', $text)) throw CfpRefusal::failed($name . ' is not a number');
    return (int)$text;
}

// Requests in flight one client address may have. FPM queues requests in
// the order they arrive, before the script runs: a client whose slow
// requests hold every worker keeps everyone else's waiting in that queue,
// and only refusing its requests beyond a cap below the worker count (in
// milliseconds, which frees the worker) lets the others through. So the cap
// is what the host set, else half of the workers it named, else the default.
function cfp_max_inflight(): int {
    $cap = cfp_count_setting('CORVALEN_FETCH_MAX_INFLIGHT');
    if ($cap !== null) return $cap;
    $workers = cfp_count_setting('CORVALEN_FETCH_WORKERS');
    return $workers !== null && $workers > 0 ? max(1, intdiv($workers, 2)) : CFP_DEFAULT_MAX_INFLIGHT;
}

function cfp_limits(array $settings): array {
    return [
        'daily_bytes' => cfp_size(cfp_env('CORVALEN_FETCH_DAILY_BYTES'), 'CORVALEN_FETCH_DAILY_BYTES'),
        'max_inflight' => cfp_max_inflight(),
        'nonce_ttl' => 2 * $settings['max_skew'] + 60,
        'slot_ttl' => $settings['max_time'] + $settings['connect_timeout'] + CFP_SLOT_MARGIN,
    ];
}

// What separates this channel's state from another's on the same store or
// host: its secret (key or password); the files store adds the script's path.
function cfp_channel_salt(array $settings): string {
    global $CORVALEN_CHANNEL_KEY;
    static $salts = [];  // a request asks up to four times
    $key = cfp_env('CORVALEN_FETCH_KEY') ?? (string)$CORVALEN_CHANNEL_KEY;
    $material = 'cfp-state' . "\0" . trim($key) . "\0" . $settings['password'];
    return $salts[$material] ?? ($salts[$material] = hash('sha256', $material));
}

// The client, as one key per address: an IPv6 client by its /64, which is
// what one subscriber gets. Hashed, so that the store holds no address.
function cfp_client_key(array $settings): string {
    $bin = @inet_pton((string)($_SERVER['REMOTE_ADDR'] ?? ''));
    if ($bin === false) $bin = '';
    if (strlen($bin) === 16 && substr($bin, 0, 12) === str_repeat("\0", 10) . "\xff\xff") $bin = substr($bin, 12);
    if (strlen($bin) === 16) $bin = substr($bin, 0, 8);
    return substr(hash_hmac('sha256', $bin, cfp_channel_salt($settings)), 0, 24);
}

// Seconds until the next 00:00 UTC, when the daily bytes start again.
function cfp_day_reset(int $now): int { return 86400 - $now % 86400; }

function cfp_store(array $settings): CfpStore {
    if (CfpState::$store === null) {
        $url = cfp_env('CORVALEN_FETCH_REDIS');
        CfpState::$store = ($url !== null && trim($url) !== '')
            ? new CfpRedisStore(cfp_redis_target(trim($url)), cfp_channel_salt($settings))
            : new CfpLocalStore(rtrim(sys_get_temp_dir(), '/\\') . DIRECTORY_SEPARATOR . 'corvalen-fetch-' .
                substr(hash('sha256', __FILE__ . "\0" . cfp_channel_salt($settings)), 0, 16), cfp_channel_salt($settings));
    }
    return CfpState::$store;
}

// Admits a request that passed its authentication: an authenticated one
// (password or seal) must be fresh and its nonce unused on every node; every
// one takes a slot of its client's in-flight allowance and needs bytes left
// for the day. The request ends in cfp_state_end(), however it ends.
function cfp_admit(array $settings, array $meta, bool $authenticated): CfpAdmission {
    $limits = cfp_limits($settings);
    $a = new CfpAdmission();
    $a->now = time();
    if ($authenticated && abs($a->now - (int)$meta['time']) > $settings['max_skew']) {
        throw CfpRefusal::refused('request time outside the allowed window (check the computer clock)');
    }
    $a->client = cfp_client_key($settings);
    $a->id = bin2hex(random_bytes(8));
    $a->nonce = $authenticated ? $meta['nonce'] : null;
    $a->time = (int)$meta['time'];
    $a->slotExpiry = $a->now + $limits['slot_ttl'];
    $a->bytesIn = (int)($_SERVER['CONTENT_LENGTH'] ?? 0);
    cfp_state_watch();
    try {
        $verdict = cfp_store($settings)->admit($a, $limits);
    } catch (CfpStoreDown $e) {
        CfpState::$down = true;
        throw CfpRefusal::unavailable($e->getMessage());
    }
    if ($verdict === '') {
        CfpState::$admission = $a;
        return $a;
    }
    CfpState::$counted = true;  // the store counted its refusal
    if ($verdict === 'replay') throw CfpRefusal::refused('replayed request (nonce already used)');
    if ($verdict === 'restarted') {
        throw CfpRefusal::refused('replayed request (sent before the replay record began; send it again)');
    }
    if ($verdict === 'in-flight') {
        throw CfpRefusal::limited('in-flight', $limits['max_inflight'], 0, sprintf('this client address already ' .
            'has %d requests in flight, the most this channel allows; try again when one has ended',
            $limits['max_inflight']));
    }
    if ($verdict === 'daily-bytes') {
        $reset = cfp_day_reset($a->now);
        throw CfpRefusal::limited('daily-bytes', $limits['daily_bytes'], $reset, sprintf('this client address has ' .
            'used its %s of the day on this channel; it starts again at 00:00 UTC, in %d h %02d min',
            cfp_bytes_text($limits['daily_bytes']), intdiv($reset, 3600), intdiv($reset % 3600, 60)));
    }
    throw CfpRefusal::unavailable('the replay record is full');
}

function cfp_bytes_text(int $n): string {
    foreach (['TiB' => 40, 'GiB' => 30, 'MiB' => 20, 'KiB' => 10] as $unit => $shift) {
        if ($n >= (1 << $shift)) return rtrim(rtrim(sprintf('%.1f', $n / (1 << $shift)), '0'), '.') . ' ' . $unit;
    }
    return $n . ' bytes';
}

// Called for every byte string that goes to the proxy.
function cfp_count_out(int $n): void { CfpState::$bytesOut += $n; }

// Called with every refusal answered (not the decoy): counted when the
// request ends.
function cfp_note_answer(int $status, string $marker, string $text): void {
    CfpState::$outcome = [$status, $marker, $text];
    cfp_state_watch();
}

function cfp_state_watch(): void {
    if (CfpState::$watched) return;
    CfpState::$watched = true;
    register_shutdown_function('cfp_state_end');
}

// The counters of how a request ended.
function cfp_outcome_counts(): array {
    $counts = [];
    [$status, $marker, $text] = CfpState::$outcome;
    if ($marker === 'refused') {
        $counts['refused_' . cfp_refusal_kind($status, $text)] = 1;
    } elseif ($status === 504) {
        $counts['timeouts'] = 1;
    } elseif ($marker === 'error') {
        $counts['errors'] = 1;
    }
    return $counts;
}

// A refusal's reason in one word, for the counters (never the text itself,
// which may name a host).
function cfp_refusal_kind(int $status, string $text): string {
    if ($status === 429) return preg_match('/limit=daily-bytes/', $text) ? 'daily_bytes' : 'in_flight';
    if ($status === 503) return 'store';
    $kinds = ['replay' => '/replayed request/', 'password' => '/password|signature/',
              'time' => '/request time/', 'nested' => '/nested envelope/', 'too_large' => '/larger than/',
              'sealing' => '/seal|channel key/', 'target' => '/target|port/',
              'malformed' => '/envelope|malformed|invalid|header field|body/'];
    foreach ($kinds as $kind => $pattern) {
        if (preg_match($pattern, $text)) return $kind;
    }
    return 'other';
}

// The end of every request that was admitted or refused: a shutdown
// function, run after the answer is out (also after an exit or a fatal
// error). An admitted request gives its slot back and adds its bytes and
// counters; a refused one adds its refusal. The decoy touches no store.
function cfp_state_end(): void {
    $a = CfpState::$admission;
    $counts = CfpState::$outcome === null || CfpState::$counted ? [] : cfp_outcome_counts();
    if (($a === null && !$counts) || CfpState::$down) return;
    // The proxy has its whole answer: it need not wait for the store.
    if (function_exists('fastcgi_finish_request')) @fastcgi_finish_request();
    try {
        if ($a !== null) {
            $a->bytesOut = CfpState::$bytesOut;
            $counts += ['requests' => 1, 'bytes_in' => $a->bytesIn, 'bytes_out' => $a->bytesOut];
            cfp_store(CfpState::$settings ?? cfp_settings())->finish($a, $counts);
        } else {
            cfp_store(CfpState::$settings ?? cfp_settings())->count($counts);
        }
    } catch (Throwable $e) {
        // Nobody is left to tell: an unreleased slot expires by itself.
    }
}

// ---------------------------------------------------------------- the store on Redis (php-redis)

// [host or socket path, port, options] of a CORVALEN_FETCH_REDIS URL.
function cfp_redis_target(string $url): array {
    // parse_url() takes no empty host, so a socket path is split off by hand.
    $unix = preg_match('#^unix://(/[^?]+)(?:\?(.*))?$#i', $url, $m) === 1;
    $parts = $unix ? ['scheme' => 'unix', 'path' => $m[1], 'query' => $m[2] ?? ''] : parse_url($url);
    $scheme = strtolower($parts['scheme'] ?? '');
    $query = [];
    parse_str($parts['query'] ?? '', $query);
    if ($scheme === 'tcp' && isset($parts['host']) && !isset($parts['user'])) {
        $target = [trim($parts['host'], '[]'), (int)($parts['port'] ?? 6379)];
    } elseif ($unix) {
        $target = [$parts['path'], 0];
    } else {
        return ['', 0, ['problem' => 'CORVALEN_FETCH_REDIS is not tcp://host:port or unix:///path']];
    }
    $options = [
        'auth' => isset($query['auth']) ? (string)$query['auth'] : null,
        'user' => isset($query['user']) ? (string)$query['user'] : null,
        'db' => isset($query['db']) && ctype_digit((string)$query['db']) ? (int)$query['db'] : 0,
        'prefix' => isset($query['prefix']) ? (string)$query['prefix'] : 'cfp:',
        'timeout' => isset($query['timeout']) && is_numeric($query['timeout']) ? (float)$query['timeout'] : 2.0,
        'problem' => '',
    ];
    return [$target[0], $target[1], $options];
}

final class CfpRedisStore implements CfpStore {
    // KEYS: nonce ('' for none), client slots, all slots, client's day, counters, since.
    // ARGV: nonce ttl, now, request time, slot expiry, slot id, max in flight,
    //       daily limit, bytes in, day ttl, grace before since.
    const ADMIT = <<<'LUA'
local now = tonumber(ARGV[2])
local function refuse(kind)
  redis.call('HINCRBY', KEYS[5], 'refused_' .. string.gsub(kind, '-', '_'), 1)
  return kind
end
local since = tonumber(redis.call('GET', KEYS[6]) or '0')
if since == 0 then redis.call('SET', KEYS[6], ARGV[2]); since = now end
if KEYS[1] ~= '' then
  if tonumber(ARGV[3]) < since - tonumber(ARGV[10]) then return refuse('restarted') end
  if not redis.call('SET', KEYS[1], '1', 'NX', 'EX', ARGV[1]) then return refuse('replay') end
end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
local max = tonumber(ARGV[6])
if max > 0 and redis.call('ZCARD', KEYS[2]) >= max then return refuse('in-flight') end
local limit = tonumber(ARGV[7])
if limit > 0 and tonumber(redis.call('GET', KEYS[4]) or '0') >= limit then return refuse('daily-bytes') end
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[5])
redis.call('PEXPIREAT', KEYS[2], (tonumber(ARGV[4]) + 1) * 1000)
redis.call('ZADD', KEYS[3], ARGV[4], ARGV[5])
redis.call('INCRBY', KEYS[4], ARGV[8])
redis.call('EXPIRE', KEYS[4], ARGV[9])
return ''
LUA;
    // KEYS: client slots, all slots, client's day, counters.
    // ARGV: slot id, bytes out, day ttl, then counter name and amount pairs.
    const FINISH = <<<'LUA'
redis.call('ZREM', KEYS[1], ARGV[1])
redis.call('ZREM', KEYS[2], ARGV[1])
if tonumber(ARGV[2]) > 0 then
  redis.call('INCRBY', KEYS[3], ARGV[2])
  redis.call('EXPIRE', KEYS[3], ARGV[3])
end
for i = 4, #ARGV, 2 do redis.call('HINCRBY', KEYS[4], ARGV[i], ARGV[i + 1]) end
return 1
LUA;

    private $redis;
    private $prefix;

    public function __construct(array $target, string $salt) {
        [$where, $port, $options] = $target;
        if ($options['problem'] !== '') throw new CfpStoreDown($options['problem']);
        if (!class_exists('Redis')) throw new CfpStoreDown('the PHP redis extension is missing');
        // The channel's keys sit under the prefix and a part of the salt, so
        // that two channels on one Redis never share a nonce or a counter.
        $this->prefix = $options['prefix'] . substr($salt, 0, 8) . ':';
        $this->redis = new Redis();
        try {
            // One connection per worker, kept across requests.
            // Kept per setting, so that a changed password or database never
            // reuses a connection made with the old one.
            $ok = $this->redis->pconnect($where, $port, $options['timeout'],
                'cfp-' . hash('sha256', serialize([$where, $port, $options])));
            if (!$ok) throw new CfpStoreDown('Redis cannot be reached');
            if ($options['auth'] !== null) {
                $credentials = $options['user'] !== null ? [$options['user'], $options['auth']] : $options['auth'];
                if (!$this->redis->auth($credentials)) throw new CfpStoreDown('Redis refused the password');
            }
            if ($options['db'] !== 0 && !$this->redis->select($options['db'])) {
                throw new CfpStoreDown('Redis refused the database number');
            }
            $this->redis->setOption(Redis::OPT_READ_TIMEOUT, $options['timeout']);
        } catch (RedisException $e) {
            throw new CfpStoreDown(cfp_redis_problem($e));
        }
    }

    private function run(string $script, array $keys, array $args) {
        try {
            $this->redis->clearLastError();
            $result = $this->redis->eval($script, array_merge($keys, $args), count($keys));
        } catch (RedisException $e) {
            throw new CfpStoreDown(cfp_redis_problem($e));
        }
        $error = $this->redis->getLastError();
        if ($result === false && $error !== null) throw new CfpStoreDown(cfp_redis_problem(new Exception($error)));
        return $result;
    }

    private function day(CfpAdmission $a): string {
        return $this->prefix . 'day:' . gmdate('Ymd', $a->now) . ':' . $a->client;
    }

    public function admit(CfpAdmission $a, array $limits): string {
        $p = $this->prefix;
        $keys = [$a->nonce === null ? '' : $p . 'nonce:' . $a->nonce, $p . 'slots:' . $a->client, $p . 'slots',
                 $this->day($a), $p . 'counters', $p . 'since'];
        $args = [$limits['nonce_ttl'], $a->now, $a->time, $a->slotExpiry, $a->id, $limits['max_inflight'],
                 $limits['daily_bytes'], $a->bytesIn, 2 * 86400, CFP_SINCE_GRACE];
        $verdict = $this->run(self::ADMIT, $keys, $args);
        if (!is_string($verdict)) throw new CfpStoreDown('Redis gave an unexpected answer');
        return $verdict;
    }

    public function finish(CfpAdmission $a, array $counts): void {
        $p = $this->prefix;
        $args = [$a->id, $a->bytesOut, 2 * 86400];
        foreach ($counts as $name => $n) array_push($args, $name, $n);
        $this->run(self::FINISH, [$p . 'slots:' . $a->client, $p . 'slots', $this->day($a), $p . 'counters'], $args);
    }

    public function count(array $counts): void {
        if (!$counts) return;
        try {
            $this->redis->multi(Redis::PIPELINE);
            foreach ($counts as $name => $n) $this->redis->hIncrBy($this->prefix . 'counters', $name, $n);
            $this->redis->exec();
        } catch (RedisException $e) {
            throw new CfpStoreDown(cfp_redis_problem($e));
        }
    }

    public function totals(): array {
        try {
            $counters = $this->redis->hGetAll($this->prefix . 'counters');
            $inFlight = $this->redis->zCount($this->prefix . 'slots', (string)time(), '+inf');
        } catch (RedisException $e) {
            throw new CfpStoreDown(cfp_redis_problem($e));
        }
        $out = array_map('intval', is_array($counters) ? $counters : []);
        $out['in_flight'] = (int)$inFlight;
        return $out;
    }
}

// What went wrong with Redis, in words that name no password or address.
function cfp_redis_problem(Throwable $e): string {
    $text = $e->getMessage();
    if (preg_match('/WRONGPASS|NOAUTH|invalid password|AUTH/i', $text)) return 'Redis refused the password';
    if (preg_match('/OOM|noeviction|maxmemory/i', $text)) return 'Redis is out of memory';
    if (preg_match('/READONLY/i', $text)) return 'Redis is a read-only replica';
    return 'Redis cannot be reached';
}

// ---------------------------------------------------------------- the store of a single node (files)

// Bounded and cheap at 1,000 requests/s. Nonces live in a hash table of
// 1024 bucket files of 2048 records of [expiry, digest], placed by a keyed
// digest of the nonce (a client cannot aim its nonces at one place): a
// nonce's record lies in a window of 32 records from its home, which is
// read (640 bytes) and written one record at a time under the bucket's
// exclusive lock; a record is taken again only once it has expired, and a
// window without an expired record refuses (fails closed). Clients' slots,
// day bytes and the counters live in 1024 small bucket files (chosen by the
// client; a few clients of the day each), pruned as they are written.
// Nothing lists a folder; the files never grow past their bounds.
final class CfpLocalStore implements CfpStore {
    const NONCE_BUCKETS = 1024;
    const SLOTS = 2048;    // homes per bucket file
    const WINDOW = 32;     // records a nonce may lie in, from its home on
    const RECORD = 20;     // 4 bytes of expiry (big-endian seconds), 16 bytes of the nonce's digest
    const CLIENT_BUCKETS = 1024;
    const CLIENTS_PER_BUCKET = 512;
    // The record as kept before the hash table: 1024 rings ("n000".."n3ff")
    // of [4 bytes next position][1024 records of expiry and raw nonce],
    // searched whole. Still read while a ring may hold a live nonce (a
    // worker that ran the older script recorded it), removed once stale.
    const OLD_RING = 1024;

    private $dir;
    private $key;
    private $buckets;
    private $slots;

    // $key keeps the nonces' places secret (the channel's salt); $buckets
    // and $slots shrink the table for tests.
    public function __construct(string $dir, string $key = '', int $buckets = self::NONCE_BUCKETS,
                                int $slots = self::SLOTS) {
        $this->dir = $dir;
        $this->key = $key === '' ? $dir : $key;
        $this->buckets = $buckets;
        $this->slots = $slots;
        if (!is_dir($dir) && !@mkdir($dir, 0700, true) && !is_dir($dir)) {
            throw new CfpStoreDown('the folder of the replay record cannot be made');
        }
    }

    // Runs $change on the bucket's bytes under an exclusive lock; it returns
    // [result, new bytes or null to leave the file as it is].
    private function locked(string $name, callable $change) {
        $f = @fopen($this->dir . DIRECTORY_SEPARATOR . $name, 'c+b');
        if ($f === false || !flock($f, LOCK_EX)) {
            if ($f !== false) fclose($f);
            throw new CfpStoreDown('the replay record cannot be opened');
        }
        try {
            // Read at its known size in one call (the lock keeps it still):
            // a read to the end would ask twice more to find it.
            $size = (int)(fstat($f)['size'] ?? 0);
            $bytes = $size > 0 ? fread($f, $size) : '';
            [$result, $write] = $change($bytes === false ? '' : $bytes, $f);
            if ($write !== null) {
                // Written over in place; where the new bytes are fewer,
                // spaces fill the rest (decode() drops them). The file is
                // never cut: a cut is a journal entry of its own on ext4,
                // every request (and a file cut to nothing first is flushed
                // to disk on close, milliseconds). So a bucket keeps the
                // largest size it had, bounded by CLIENTS_PER_BUCKET.
                $write = str_pad($write, strlen((string)$bytes), ' ');
                rewind($f);
                if (fwrite($f, $write) !== strlen($write)) throw new CfpStoreDown('the replay record cannot be written');
            }
            return $result;
        } finally {
            flock($f, LOCK_UN);
            fclose($f);
        }
    }

    // The time from which on the record is whole: a request made before it
    // may have been recorded in a record since lost. That is when the file
    // "since" was made, read as its date (one stat rather than an open and
    // a read); it also holds the time as text, which older scripts read.
    private function since(int $now): int {
        $path = $this->dir . DIRECTORY_SEPARATOR . 'since';
        $made = @filemtime($path);
        if ($made !== false) return $made;
        $f = @fopen($path, 'x');
        if ($f !== false) {
            fwrite($f, (string)$now);
            fclose($f);
            return $now;
        }
        clearstatcache(true, $path);  // another worker made it just now
        $made = @filemtime($path);
        return $made !== false ? $made : $now;
    }

    // '' when the nonce is new (and now recorded), 'replay' or 'full'.
    public function recordNonce(string $nonceHex, int $now, int $ttl): string {
        $nonce = hex2bin($nonceHex);
        if ($this->inOldRing($nonce, $now, $ttl)) return 'replay';
        // The key is a fixed-length digest, so the prefix keys the hash well enough to hide places.
        $digest = hash('sha256', $this->key . $nonce, true);
        [, $bucket, $home] = unpack('N2', $digest);
        $path = $this->dir . DIRECTORY_SEPARATOR . sprintf('h%03x', $bucket % $this->buckets);
        $tag = substr($digest, 8, 16);
        $offset = ($home % $this->slots) * self::RECORD;
        $f = @fopen($path, 'c+b');
        if ($f === false || !flock($f, LOCK_EX)) {
            if ($f !== false) fclose($f);
            throw new CfpStoreDown('the replay record cannot be opened');
        }
        try {
            // Records past the end of the file (a new bucket) read as zeros: expired.
            fseek($f, $offset);
            $window = str_pad((string)fread($f, self::WINDOW * self::RECORD), self::WINDOW * self::RECORD, "\0");
            for ($at = strpos($window, $tag); $at !== false; $at = strpos($window, $tag, $at + 1)) {
                if ($at % self::RECORD === 4 && unpack('N', $window, $at - 4)[1] > $now) return 'replay';
            }
            for ($free = 0; $free < self::WINDOW && unpack('N', $window, $free * self::RECORD)[1] > $now; $free++);
            if ($free === self::WINDOW) return 'full';
            fseek($f, $offset + $free * self::RECORD);
            if (fwrite($f, pack('N', $now + $ttl) . $tag) !== self::RECORD) {
                throw new CfpStoreDown('the replay record cannot be written');
            }
            return '';
        } finally {
            flock($f, LOCK_UN);
            fclose($f);
        }
    }

    // Whether a ring of the older record holds the nonce, alive. A ring no
    // worker wrote within a nonce's lifetime holds nothing alive and goes.
    private function inOldRing(string $nonce, int $now, int $ttl): bool {
        $path = $this->dir . DIRECTORY_SEPARATOR . sprintf('n%03x', unpack('n', $nonce)[1] % self::OLD_RING);
        $changed = @filemtime($path);
        if ($changed === false) return false;
        if ($changed + $ttl < $now) {
            @unlink($path);
            return false;
        }
        $f = @fopen($path, 'rb');
        if ($f === false || !flock($f, LOCK_SH)) {
            if ($f !== false) fclose($f);
            throw new CfpStoreDown('the replay record cannot be opened');
        }
        $bytes = (string)stream_get_contents($f);
        flock($f, LOCK_UN);
        fclose($f);
        for ($at = strpos($bytes, $nonce, 4); $at !== false; $at = strpos($bytes, $nonce, $at + 1)) {
            if (($at - 8) % 20 === 0 && unpack('N', $bytes, $at - 4)[1] > $now) return true;
        }
        return false;
    }

    private function clientBucket(string $client): string {
        return sprintf('c%03x', hexdec(substr($client, 0, 4)) % self::CLIENT_BUCKETS);
    }

    // A client bucket: ['c' => [client => [day, bytes, [slot => expiry]]], 'n' => counters].
    // (Spaces after the data fill where it shrank: see locked().)
    private static function decode(string $bytes): array {
        $bytes = rtrim($bytes, ' ');
        $data = $bytes === '' ? false : @unserialize($bytes, ['allowed_classes' => false]);
        return is_array($data) && isset($data['c'], $data['n']) ? $data : ['c' => [], 'n' => []];
    }

    public function admit(CfpAdmission $a, array $limits): string {
        $counts = [];
        if ($a->nonce !== null) {
            $verdict = $a->time < $this->since($a->now) - CFP_SINCE_GRACE ? 'restarted' : $this->recordNonce($a->nonce, $a->now, $limits['nonce_ttl']);
            if ($verdict !== '') {
                $this->count(['refused_' . $verdict => 1], $a->client);
                return $verdict;
            }
        }
        $day = (int)gmdate('Ymd', $a->now);
        return $this->locked($this->clientBucket($a->client), function (string $bytes) use ($a, $limits, $day) {
            $data = self::decode($bytes);
            foreach ($data['c'] as $client => [$entryDay, $used, $slots]) {
                $slots = array_filter($slots, function ($expiry) use ($a) { return $expiry > $a->now; });
                if ($entryDay !== $day) $used = 0;
                if (!$slots && $used === 0) unset($data['c'][$client]);
                else $data['c'][$client] = [$day, $used, $slots];
            }
            [, $used, $slots] = $data['c'][$a->client] ?? [$day, 0, []];
            $verdict = '';
            if ($limits['max_inflight'] > 0 && count($slots) >= $limits['max_inflight']) $verdict = 'in-flight';
            elseif ($limits['daily_bytes'] > 0 && $used >= $limits['daily_bytes']) $verdict = 'daily-bytes';
            elseif (!isset($data['c'][$a->client]) && count($data['c']) >= self::CLIENTS_PER_BUCKET) $verdict = 'full';
            if ($verdict !== '') {
                $name = 'refused_' . str_replace('-', '_', $verdict);
                $data['n'][$name] = ($data['n'][$name] ?? 0) + 1;
                return [$verdict, serialize($data)];
            }
            $slots[$a->id] = $a->slotExpiry;
            $data['c'][$a->client] = [$day, $used + $a->bytesIn, $slots];
            return ['', serialize($data)];
        });
    }

    public function finish(CfpAdmission $a, array $counts): void {
        $day = (int)gmdate('Ymd', $a->now);
        $this->locked($this->clientBucket($a->client), function (string $bytes) use ($a, $counts, $day) {
            $data = self::decode($bytes);
            if (isset($data['c'][$a->client])) {
                [$entryDay, $used, $slots] = $data['c'][$a->client];
                unset($slots[$a->id]);
                $data['c'][$a->client] = [$entryDay, $entryDay === $day ? $used + $a->bytesOut : $used, $slots];
            }
            foreach ($counts as $name => $n) $data['n'][$name] = ($data['n'][$name] ?? 0) + $n;
            return [null, serialize($data)];
        });
    }

    public function count(array $counts, string $client = ''): void {
        if (!$counts) return;
        $this->locked($this->clientBucket($client === '' ? '0000' : $client), function (string $bytes) use ($counts) {
            $data = self::decode($bytes);
            foreach ($counts as $name => $n) $data['n'][$name] = ($data['n'][$name] ?? 0) + $n;
            return [null, serialize($data)];
        });
    }

    public function totals(): array {
        $out = ['in_flight' => 0];
        $now = time();
        for ($i = 0; $i < self::CLIENT_BUCKETS; $i++) {
            $bytes = @file_get_contents($this->dir . DIRECTORY_SEPARATOR . sprintf('c%03x', $i));
            if ($bytes === false) continue;
            $data = self::decode($bytes);
            foreach ($data['n'] as $name => $n) $out[$name] = ($out[$name] ?? 0) + $n;
            foreach ($data['c'] as [, , $slots]) {
                foreach ($slots as $expiry) if ($expiry > $now) $out['in_flight']++;
            }
        }
        return $out;
    }
}

// ---------------------------------------------------------------- the status page

// With CORVALEN_FETCH_STATUS_TOKEN set, a GET that carries the token
// ("Authorization: Bearer <token>") gets the counters of the whole channel;
// "?format=prometheus" gives them in Prometheus' text format. Without the
// token, or without the setting, the request gets the decoy like any other.
function cfp_status_requested(): bool {
    $token = (string)cfp_env('CORVALEN_FETCH_STATUS_TOKEN');
    if ($token === '' || ($_SERVER['REQUEST_METHOD'] ?? '') !== 'GET') return false;
    $given = (string)($_SERVER['HTTP_AUTHORIZATION'] ?? '');
    if ($given === '' && function_exists('getallheaders')) {
        foreach ((array)getallheaders() as $name => $value) {
            if (strcasecmp((string)$name, 'Authorization') === 0) $given = (string)$value;
        }
    }
    if (!preg_match('/^Bearer\s+(\S+)\s*$/i', $given, $m)) return false;
    // Compared as digests: equal lengths, constant time.
    return hash_equals(hash('sha256', $token), hash('sha256', $m[1]));
}

function cfp_status_page(array $settings): void {
    try {
        $totals = cfp_store($settings)->totals();
        $store = 'up';
    } catch (CfpStoreDown $e) {
        $totals = [];
        $store = 'down';
    }
    $refusals = [];
    foreach ($totals as $name => $n) {
        if (strpos($name, 'refused_') === 0) $refusals[substr($name, 8)] = $n;
    }
    ksort($refusals);
    $prometheus = ($_GET['format'] ?? '') === 'prometheus';
    $out = '';
    $help = [
        'requests' => ['counter', 'Requests admitted and fetched'],
        'bytes_in' => ['counter', 'Bytes received from proxies by admitted requests'],
        'bytes_out' => ['counter', 'Bytes sent to proxies by admitted requests'],
        'timeouts' => ['counter', 'Requests whose target did not answer in time'],
        'errors' => ['counter', 'Requests whose target could not be fetched'],
        'in_flight' => ['gauge', 'Requests in flight now'],
    ];
    foreach ($help as $name => [$type, $words]) {
        $n = (int)($totals[$name] ?? 0);
        $out .= $prometheus
            ? sprintf("# HELP corvalen_fetch_%s %s\n# TYPE corvalen_fetch_%s %s\ncorvalen_fetch_%s %d\n",
                $name . ($type === 'counter' ? '_total' : ''), $words, $name . ($type === 'counter' ? '_total' : ''),
                $type, $name . ($type === 'counter' ? '_total' : ''), $n)
            : sprintf("%-22s %d\n", $name, $n);
    }
    if ($prometheus) {
        $out .= "# HELP corvalen_fetch_refusals_total Requests refused, by reason\n" .
                "# TYPE corvalen_fetch_refusals_total counter\n";
    }
    foreach ($refusals as $reason => $n) {
        $out .= $prometheus ? sprintf("corvalen_fetch_refusals_total{reason=\"%s\"} %d\n", $reason, $n)
                            : sprintf("%-22s %d\n", 'refused ' . $reason, $n);
    }
    $out .= $prometheus
        ? "# HELP corvalen_fetch_store_up Whether the shared store answers\n# TYPE corvalen_fetch_store_up gauge\n" .
          'corvalen_fetch_store_up ' . ($store === 'up' ? 1 : 0) . "\n"
        : sprintf("%-22s %s\n", 'store', $store);
    cfp_clear_fields();
    http_response_code(200);
    header('Content-Type: ' . ($prometheus ? 'text/plain; version=0.0.4; charset=utf-8' : 'text/plain; charset=utf-8'));
    header('Cache-Control: no-store');
    CfpWire::finish($out);
}

// ---------------------------------------------------------------- main

// One request: taken, served, and every refusal answered here. A request
// that is not this channel's gets the decoy.
function cfp_main(): void {
    CfpWire::guard();
    $settings = CfpState::$settings = cfp_settings();
    try {
        $request = cfp_take_request($settings, cfp_channel_key());
        try {
            cfp_serve($settings, $request);
        } catch (CfpRefusal $refusal) {
            cfp_answer_refusal($request->writer, $refusal);
        }
    } catch (CfpDecoy $decoy) {
        cfp_status_requested() ? cfp_status_page($settings) : cfp_answer_decoy($settings);
    }
}

function cfp_serve(array $settings, CfpRequest $request): void {
    if (!$request->sealed && $request->length > $settings['max_upload'] + CFP_MAX_ENVELOPE_HEAD + CFP_MAC_LENGTH) {
        throw cfp_too_large($settings);
    }
    $request->openSeal($settings);
    if (!function_exists('curl_init')) throw CfpRefusal::failed('the PHP curl extension is not installed on the fetch server');
    [$meta, $headers, $head] = cfp_read_envelope($request);
    $request->chooseAnswerCipher($meta);
    if ((int)$meta['length'] > $settings['max_upload']) throw cfp_too_large($settings);
    if ($settings['password'] !== '') cfp_check_signature($settings, $request, $meta, $head);
    cfp_check_nesting($headers);
    // From here the request holds a slot until cfp_state_end().
    cfp_admit($settings, $meta, $request->sealed || $settings['password'] !== '');
    [, $host, $port] = cfp_parse_target($meta['url']);
    $resolve = cfp_check_target($settings, $host, $port);
    cfp_fetch($settings, $request, $meta, $headers, $head, $host, $resolve);
}

// ---------------------------------------------------------------- the command line

// "php index.php keygen": a new channel key pair. "php index.php public": the
// public key of the configured secret. "php index.php check": what this host
// lacks, since the web answers tell nobody.
function cfp_cli(array $argv): int {
    $command = $argv[1] ?? '';
    if ($command === 'check') return cfp_check_install();
    if (!function_exists('sodium_crypto_scalarmult_base')) {
        fwrite(STDERR, "the PHP sodium extension is missing\n");
        return 1;
    }
    if ($command === 'keygen') {
        $secret = random_bytes(SODIUM_CRYPTO_SCALARMULT_SCALARBYTES);
    } elseif ($command === 'public') {
        $secret = cfp_channel_key();
        if ($secret === '' || $secret === null) {
            fwrite(STDERR, $secret === '' ? "no channel key is set (\$CORVALEN_CHANNEL_KEY or CORVALEN_FETCH_KEY)\n"
                                          : "the channel key is not usable (it must be the \"secret:\" line of keygen)\n");
            return 1;
        }
    } else {
        fwrite(STDERR, "usage: php index.php keygen | public | check\n");
        return 2;
    }
    $public = sodium_bin2base64(sodium_crypto_scalarmult_base($secret), SODIUM_BASE64_VARIANT_URLSAFE_NO_PADDING);
    if ($command === 'keygen') echo 'secret: ' . base64_encode($secret) . "\n";
    echo 'public: ' . $public . "\n";
    return 0;
}

// One line per item, "ok" or "PROBLEM"; 0 when the channel can work. Run it
// with the web server's PHP and settings (the environment variables too).
function cfp_check_install(): int {
    $settings = cfp_settings();
    $key = cfp_channel_key();
    $problems = 0;
    $line = function (bool $ok, string $text) use (&$problems) {
        echo ($ok ? 'ok       ' : 'PROBLEM  ') . $text . "\n";
        if (!$ok) $problems++;
    };
    $line(PHP_VERSION_ID >= 70400, 'PHP ' . PHP_VERSION);
    $line(function_exists('curl_init'), 'curl extension' . (function_exists('curl_version') ? ' ' . curl_version()['version'] : ''));
    if ($key === null) {
        $line(false, 'channel key set but not usable: the "secret:" line of "php index.php keygen", and the sodium extension');
    } elseif ($key === '') {
        $line(true, 'no channel key: open channel (CFP/1)' . ($settings['password'] !== '' ? ', password set' : ', no password'));
    } else {
        $public = sodium_bin2base64(sodium_crypto_scalarmult_base($key), SODIUM_BASE64_VARIANT_URLSAFE_NO_PADDING);
        $line(true, 'sealed channel, address fragment #key=' . $public);
    }
    try {
        [$caFile, $caPath] = cfp_trust_store($settings);
        $line(true, 'trust store: ' . ($caPath !== '' ? 'hashed CA folder ' . $caPath : 'curl\'s default CA bundle (slower: no hashed folder found)'));
    } catch (CfpRefusal $e) {
        $line(false, $e->getMessage());
    }
    $redis = cfp_env('CORVALEN_FETCH_REDIS');
    try {
        cfp_store($settings)->totals();
        $line(true, $redis !== null && trim($redis) !== '' ? 'shared store: Redis answers'
                                                           : 'store: files under ' . sys_get_temp_dir() . ' (one node only)');
    } catch (CfpStoreDown $e) {
        $line(false, 'store: ' . $e->getMessage());
    }
    try {
        $limits = cfp_limits($settings);
        $line(true, sprintf('limits per client address: %s a day, %s in flight%s',
            $limits['daily_bytes'] > 0 ? cfp_bytes_text($limits['daily_bytes']) : 'no limit',
            $limits['max_inflight'] > 0 ? $limits['max_inflight'] . ' requests' : 'no limit',
            cfp_count_setting('CORVALEN_FETCH_MAX_INFLIGHT') === null && cfp_count_setting('CORVALEN_FETCH_WORKERS') === null
                ? ' (keep it below pm.max_children: set CORVALEN_FETCH_WORKERS)' : ''));
    } catch (CfpRefusal $e) {
        $line(false, $e->getMessage());
    }
    $line(true, sprintf('bounds: %d s per request, %d MiB upload, %d s for the response head, stall %d s',
                        $settings['max_time'], intdiv($settings['max_upload'], 1048576), $settings['timeout'], $settings['stall']));
    $line(true, 'anything else is answered with HTTP ' . $settings['decoy_status'] . ' (' . strlen(cfp_decoy_body($settings['decoy_body'])) . ' bytes of ' . $settings['decoy_type'] . ')');
    return $problems === 0 ? 0 : 1;
}

if (PHP_SAPI !== 'cli') {
    cfp_main();
} elseif (realpath($_SERVER['SCRIPT_FILENAME'] ?? '') === __FILE__) {
    exit(cfp_cli($argv));
}
