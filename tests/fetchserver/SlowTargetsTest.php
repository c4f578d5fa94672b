<?php
// Slow targets on a small host: one client's requests to targets that drip
// their answer (a byte a second) must not keep another client from its page
// on a host with two FPM workers; a target that keeps its head back past the
// deadline gets the request its 504. FPM hands out requests in the order they
// arrive, so the drips come first here, from 127.0.0.2, and the page after
// them, from 127.0.0.1.

require_once __DIR__ . '/Harness.php';

final class SlowTargetsTest extends ChannelTestCase {
    private const DRIPS = 8;
    private const DRIPPING_CLIENT = '127.0.0.2';
    // How long the other client may wait for its page.
    private const PAGE_WITHIN = 5.0;

    public static function smallHostSettings(): array {
        return [
            'the workers named' => [['CORVALEN_FETCH_WORKERS' => '2'], 1],
            'the cap set' => [['CORVALEN_FETCH_MAX_INFLIGHT' => '1'], 1],
        ];
    }

    /** @dataProvider smallHostSettings */
    public function testEightDripsOfOneClientLeaveTheOtherItsPage(array $setting, int $cap): void {
        $host = Harness::fpmHost(['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*',
                                  'CORVALEN_FETCH_KEY' => self::$secret] + $setting, [], 2);
        $drips = [];
        for ($i = 0; $i < self::DRIPS; $i++) $drips[] = $this->send($host, '/drip', self::DRIPPING_CLIENT);
        usleep(200000);  // all of them in FPM's queue before the page
        $page = $this->send($host, '/small', '127.0.0.1');

        $this->readUntil([$page], microtime(true) + self::PAGE_WITHIN);
        $this->assertTrue($page->whole, sprintf('the page came within %.0f s', self::PAGE_WITHIN));
        $this->assertStringStartsWith("200 ok\r\nCFP/1 200 OK", $page->content, 'another address has a cap of its own');

        $this->readUntil($drips, microtime(true) + 2);
        $refused = array_filter($drips, function ($d) { return $d->whole; });
        $this->assertCount(self::DRIPS - $cap, $refused, 'every drip over the cap is refused at once');
        foreach ($refused as $d) {
            $this->assertStringStartsWith("429 refused\r\nrefused: limit=in-flight max=$cap reset=0;", $d->content);
        }
        $served = array_filter($drips, function ($d) { return !$d->whole; });
        foreach ($served as $d) {
            $this->assertStringStartsWith('HTTP/1.1 200', $d->raw, 'the drip under the cap is being served');
        }
    }

    // The target's head must come within CORVALEN_FETCH_TIMEOUT of the end
    // of the request (its upload included): later, the proxy gets the 504
    // refusal about when the deadline passed; in time, the answer.
    public function testTheResponseHeadDeadlineRunsFromTheEndOfTheRequest(): void {
        $host = Harness::fpmHost(['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*',
                                  'CORVALEN_FETCH_TIMEOUT' => '2'], [], 2);
        $upload = random_bytes(4 << 20);
        $cases = [
            'GET, head after 4 s' => ['GET', '/late/4000', '', 504],
            'GET, head after 1 s' => ['GET', '/late/1000', '', 200],
            'POST of 4 MiB, head after 4 s' => ['POST', '/late/4000', $upload, 504],
            'POST of 4 MiB, head after 1 s' => ['POST', '/late/1000', $upload, 200],
        ];
        foreach ($cases as $name => [$method, $path, $body, $status]) {
            $envelope = Harness::envelope('http://127.0.0.1:' . self::$target . $path, $method, [], $body);
            $t0 = microtime(true);
            [, $fields, $answer] = Harness::parse(Harness::exchange($host->port, Harness::post(CFP_CONTENT_TYPE, $envelope)));
            $took = microtime(true) - $t0;
            if ($status === 504) {
                $this->assertSame('error', Harness::field($fields, CFP_MARKER_FIELD), $name);
                $this->assertStringContainsString('sent no response within 2 s', $answer, $name);
                $this->assertGreaterThanOrEqual(2.0, $took, "$name: not before the deadline");
                $this->assertLessThan(3.5, $took, "$name: soon after the deadline");
            } else {
                $this->assertSame('late', Harness::parseCfp($answer)[2], $name);
            }
        }
    }

    // A sealed request from the given loopback address, sent but not read.
    private function send(FpmHost $host, string $path, string $from): SlowExchange {
        $envelope = Harness::envelope('http://127.0.0.1:' . self::$target . $path);
        [$wire, $key] = Harness::seal(self::$public, $envelope);
        $context = stream_context_create(['socket' => ['bindto' => $from . ':0']]);
        $s = stream_socket_client('tcp://127.0.0.1:' . $host->port, $errno, $error, 5, STREAM_CLIENT_CONNECT, $context);
        if (!$s) throw new RuntimeException("cannot connect from $from: $error");
        fwrite($s, Harness::post(CFP_SEALED_TYPE, $wire));
        stream_set_blocking($s, false);
        return new SlowExchange($s, $key);
    }

    // Reads every exchange until each has its whole answer or the deadline passed.
    private function readUntil(array $exchanges, float $deadline): void {
        for (;;) {
            $open = array_filter($exchanges, function ($x) { return !$x->whole && !feof($x->socket); });
            $left = $deadline - microtime(true);
            if (!$open || $left <= 0) return;
            $read = array_map(function ($x) { return $x->socket; }, $open);
            $none = null;
            if (!stream_select($read, $none, $none, 0, (int)min($left * 1e6, 200000))) continue;
            foreach ($open as $x) $x->take((string)fread($x->socket, 1 << 16));
        }
    }
}

// One request in flight and what came back so far.
final class SlowExchange {
    public $socket;
    public $raw = '';
    public $whole = false;    // the sealed answer ended with its final record
    public $problem = '';     // why what came so far does not open
    public $content = '';
    private $key;

    public function __construct($socket, string $key) {
        $this->socket = $socket;
        $this->key = $key;
    }

    public function take(string $bytes): void {
        if ($bytes === '') return;
        $this->raw .= $bytes;
        [$status, , $body] = Harness::parse($this->raw);
        if ($status === 0) return;
        [$this->problem, $this->content] = Harness::openSealed($this->key, $body);
        $this->whole = $this->problem === '';
    }
}
