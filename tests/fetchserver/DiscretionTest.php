<?php
// What the fetch server tells those who are not its channel's users, and
// what it adds to the requests it makes: a probe learns nothing (every
// answer that is not to an opened request is the same ordinary one), a
// target sees only what the browser sent, nothing goes round in a loop, and
// an upload over the host's cap is refused before it is kept.

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/Harness.php';

final class DiscretionTest extends TestCase {
    private static $target;
    private static $secret;
    private static $public;
    private static $keyed;
    private static $open;

    public static function setUpBeforeClass(): void {
        self::$target = Harness::target();
        [self::$secret, self::$public] = Harness::keyPair();
        $common = ['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*',
                   'CORVALEN_FETCH_MAX_UPLOAD' => (string)(1 << 20)];
        self::$keyed = Harness::fpmHost($common + ['CORVALEN_FETCH_KEY' => self::$secret]);
        self::$open = Harness::fpmHost($common);
    }

    public static function tearDownAfterClass(): void {
        Harness::stopAll();
    }

    private static function url(string $path): string {
        return 'http://127.0.0.1:' . self::$target . $path;
    }

    // The answer as the wire has it, without the clock's field.
    private static function probe(int $port, string $request): string {
        return preg_replace('/^Date: [^\r]*\r\n/mi', '', Harness::exchange($port, $request));
    }

    // [status, content] of the sealed answer to a sealed envelope.
    private static function sealedExchange(FpmHost $host, string $envelope): array {
        [$wire, $answerKey] = Harness::seal(self::$public, $envelope);
        [$status, , $body] = Harness::parse(Harness::exchange($host->port, Harness::post(CFP_SEALED_TYPE, $wire)));
        [$problem, $content] = Harness::openSealed($answerKey, $body);
        return [$status, $problem === '' ? $content : "did not open: $problem"];
    }

    public function testProbesGetOneOrdinaryAnswerThatNamesNothing(): void {
        [, $otherPublic] = Harness::keyPair();
        $envelope = Harness::envelope(self::url('/small'));
        $k = self::$keyed->port;
        $o = self::$open->port;
        $probes = [
            'plain GET' => [$k, "GET /index.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
            'HEAD-less GET with a query' => [$k, "GET /index.php?status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"],
            'unsealed envelope to a keyed server' => [$k, Harness::post(CFP_CONTENT_TYPE, $envelope)],
            'random sealed POST' => [$k, Harness::post(CFP_SEALED_TYPE, random_bytes(300))],
            'sealed POST cut short' => [$k, Harness::post(CFP_SEALED_TYPE, random_bytes(20))],
            'sealed POST to the wrong key' => [$k, Harness::post(CFP_SEALED_TYPE, Harness::seal($otherPublic, $envelope)[0])],
            'sealed POST, one byte flipped' => [$k, Harness::post(CFP_SEALED_TYPE,
                                                  substr_replace($w = Harness::seal(self::$public, $envelope)[0], chr(ord($w[100]) ^ 1), 100, 1))],
            'form POST' => [$k, Harness::post('application/x-www-form-urlencoded', 'a=1')],
            'plain GET, server without a key' => [$o, "GET /index.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
            'sealed POST, server without a key' => [$o, Harness::post(CFP_SEALED_TYPE, Harness::seal(self::$public, $envelope)[0])],
        ];
        $answers = [];
        foreach ($probes as $name => [$port, $request]) $answers[$name] = self::probe($port, $request);
        $first = reset($answers);
        $this->assertStringStartsWith("HTTP/1.1 404 Not Found\r\n", $first);
        [, $fields, $body] = Harness::parse($first);
        $this->assertSame('text/html', Harness::field($fields, 'Content-Type'));
        $this->assertSame((string)strlen($body), Harness::field($fields, 'Content-Length'));
        foreach ($answers as $name => $answer) {
            $this->assertSame($first, $answer, "$name: the same bytes as a plain GET");
            $this->assertDoesNotMatchRegularExpression('/corvalen|cfp|fetch|seal|key|php|proxy|ready|curl/i', $answer, $name);
        }
    }

    public function testTheHostChoosesTheDecoy(): void {
        $page = Harness::tempDir('cfp-decoy-') . '/empty.html';
        file_put_contents($page, "<!-- nothing here -->\n");
        [$port] = Harness::phpServer(['CORVALEN_FETCH_KEY' => self::$secret, 'CORVALEN_FETCH_DECOY_STATUS' => '200',
                                      'CORVALEN_FETCH_DECOY_FILE' => $page, 'CORVALEN_FETCH_DECOY_TYPE' => 'text/html']);
        $answers = [];
        foreach ([
            "GET /index.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            Harness::post(CFP_SEALED_TYPE, random_bytes(500)),
            Harness::post(CFP_CONTENT_TYPE, Harness::envelope(self::url('/small'))),
        ] as $request) {
            [$status, $fields, $body] = Harness::parse(self::probe($port, $request));
            $answers[] = [$status, Harness::field($fields, 'Content-Type'), $body];
        }
        $this->assertSame(array_fill(0, 3, [200, 'text/html', "<!-- nothing here -->\n"]), $answers);
    }

    public function testRefusalsOfAnOpenedRequestTravelInsideTheSeal(): void {
        [$status, $content] = self::sealedExchange(self::$keyed, Harness::envelope('http://127.0.0.1:1/'));
        $this->assertSame(200, $status);
        $this->assertStringStartsWith("502 error\r\nerror: cannot fetch from 127.0.0.1", $content);
        $envelope = Harness::envelope(self::url('/small'));
        $this->assertStringStartsWith("200 ok\r\nCFP/1 200 OK", self::sealedExchange(self::$keyed, $envelope)[1]);
        $this->assertSame([200, "403 refused\r\nrefused: replayed request (nonce already used)\n"],
                          self::sealedExchange(self::$keyed, $envelope), 'the same envelope again');
    }

    public function testTheTargetSeesOnlyTheBrowsersFields(): void {
        $fields = [['Accept', 'text/html'], ['User-Agent', 'Browser/1.0'], ['Cookie', 'a=b'], ['X-Custom', 'x']];
        foreach (['GET' => '', 'POST' => 'form=1&b=2'] as $method => $body) {
            $envelope = Harness::envelope(self::url('/head'), $method, $body === '' ? $fields
                                            : array_merge($fields, [['Content-Type', 'application/x-www-form-urlencoded']]), $body);
            [, $content] = self::sealedExchange(self::$keyed, $envelope);
            [, , $received] = Harness::parseCfp(substr($content, strlen("200 ok\r\n")));
            $lines = explode("\r\n", trim($received));
            $this->assertSame("$method /head HTTP/1.1", array_shift($lines));
            $names = array_map(function ($l) { return explode(':', $l, 2)[0]; }, $lines);
            $expected = array_merge(['Host', 'Accept', 'User-Agent', 'Cookie', 'X-Custom'],
                                    $body === '' ? [] : ['Content-Type', 'Content-Length']);
            sort($names);
            sort($expected);
            $this->assertSame($expected, $names, "$method: what the target received:\n$received");
        }
    }

    public function testAnEnvelopeForAnotherFetchServerIsNotPassedOn(): void {
        // The other fetch server is this one under another address, or any other.
        $inner = Harness::envelope(self::url('/small'));
        foreach (['the other server' => self::$open->port, 'itself' => self::$keyed->port] as $name => $port) {
            $outer = Harness::envelope('http://localhost:' . $port . '/index.php', 'POST',
                                       [['Content-Type', 'Application/X-Corvalen-Fetch; charset=x']], $inner);
            [, $content] = self::sealedExchange(self::$keyed, $outer);
            $this->assertMatchesRegularExpression('/^403 refused\r\nrefused: (nested envelope|the target is this fetch server)/',
                                                  $content, $name);
        }
        $log = (string)@file_get_contents(self::$open->run . '/fpm-access.log');
        $this->assertStringNotContainsString('POST', $log, 'the other fetch server never saw the request');
    }

    public function testAnUploadOverTheCapIsRefusedBeforeItIsKept(): void {
        // The upload stops half way; the answer comes before the rest would.
        $size = 8 << 20;
        $envelope = Harness::envelope(self::url('/echo'), 'POST', [], random_bytes($size));
        foreach (['sealed' => self::$keyed, 'open' => self::$open] as $kind => $host) {
            $answerKey = '';
            if ($kind === 'sealed') {
                [$wire, $answerKey] = Harness::seal(self::$public, $envelope);
                $request = Harness::post(CFP_SEALED_TYPE, $wire);
            } else {
                $request = Harness::post(CFP_CONTENT_TYPE, $envelope);
            }
            $s = stream_socket_client('tcp://127.0.0.1:' . $host->port);
            fwrite($s, substr($request, 0, 3 << 20));
            stream_set_timeout($s, 20);
            $answer = '';
            $whole = function () use (&$answer, $kind, &$answerKey) {
                [, , $body] = Harness::parse($answer);
                return $kind === 'sealed' ? Harness::openSealed($answerKey, $body)[0] === '' : substr($body, -1) === "\n";
            };
            $t0 = microtime(true);
            while (!$whole() && !feof($s)) {
                $piece = fread($s, 65536);
                if ($piece === '' || $piece === false) break;
                $answer .= $piece;
            }
            $this->assertLessThan(10, microtime(true) - $t0, "$kind: the answer came while the upload waited");
            $kept = $host->tempBytes();
            fclose($s);
            [$status, , $body] = Harness::parse($answer);
            if ($kind === 'sealed') {
                $this->assertSame(200, $status, $answer);
                [, $content] = Harness::openSealed($answerKey, $body);
            } else {
                $this->assertSame(403, $status, $answer);
                $content = $body;
            }
            $this->assertStringContainsString('refused: the request body is larger than this fetch server takes (1 MiB)', $content, $kind);
            $this->assertLessThan(1 << 20, $kept, "$kind: bytes in the temporary folder while the upload waits");
        }
    }
}
