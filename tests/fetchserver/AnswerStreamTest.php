<?php
// The answer path as an adversary on the channel's leg sees it: a target
// that frames its body twice over, a worker that fails in the middle of an
// answer. Whatever happens, the leg carries sealed bytes or nothing, and the
// worker's memory does not grow with the body.

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/Harness.php';

final class AnswerStreamTest extends TestCase {
    private static $target;
    private static $secret;
    private static $public;

    public static function setUpBeforeClass(): void {
        self::$target = Harness::target();
        [self::$secret, self::$public] = Harness::keyPair();
    }

    public static function tearDownAfterClass(): void {
        Harness::stopAll();
    }

    private static function channelEnv(): array {
        return ['CORVALEN_FETCH_KEY' => self::$secret, 'CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*'];
    }

    private function assertNoPlaintext(string $recording, string $what): void {
        foreach (['PLAINTEXT-MARK-', 'PLAINTEXT-COOKIE', 'STRAY-PLAINTEXT', 'CFP/1', 'Set-Cookie', 'both-framing',
                  'trickle', CFP_MARKER_FIELD] as $needle) {
            $this->assertStringNotContainsString($needle, $recording, "$what: the recording shows $needle");
        }
    }

    public function testBodyWithBothFramingFieldsStreamsSealedThroughFpmWithFlatMemory(): void {
        $host = Harness::fpmHost(self::channelEnv(), ['memory_limit' => '32M'], 1);
        $size = 64 << 20;
        $expected = Harness::markedBody($size);
        $peaks = [];
        foreach (['/small', '/both-framing/' . $size] as $path) {
            $envelope = Harness::envelope('http://127.0.0.1:' . self::$target . $path);
            [$wire, $answerKey] = Harness::seal(self::$public, $envelope);
            $recording = Harness::exchange($host->port, Harness::post(CFP_SEALED_TYPE, $wire), 120);
            [$status, $fields, $body] = Harness::parse($recording);
            $this->assertSame(200, $status, substr($recording, 0, 300));
            $this->assertSame(CFP_SEALED_TYPE, Harness::field($fields, 'Content-Type'));
            $this->assertNoPlaintext($recording, $path);
            [$problem, $answer] = Harness::openSealed($answerKey, $body);
            $this->assertSame('', $problem, "$path: the sealed answer opens to its final record");
            [$statusLine, $head, $content, $end] = Harness::parseCfp(substr($answer, strlen("200 ok\r\n")));
            $this->assertStringStartsWith("200 ok\r\nCFP/1 200", $answer);
            $this->assertSame("ok\r\n", $end, $path);
            $peaks[$path] = $host->lastRequestMemory();
            if ($path !== '/small') {
                $this->assertSame(strlen($expected), strlen($content), 'the body arrives whole');
                $this->assertTrue($content === $expected, 'the body arrives unaltered');
                $this->assertContains('Transfer-Encoding: chunked', $head);
                $this->assertContains('Set-Cookie: session=PLAINTEXT-COOKIE-7f3a', $head);
                $this->assertEmpty(preg_grep('/^content-length:/i', $head), 'the length beside chunked is dropped');
            }
        }
        $hwm = $host->workerPeaksKb();
        fprintf(STDERR, "\npeak memory of the FPM worker (PHP's own count): small answer %.1f MiB, 64 MiB answer %.1f MiB;"
                        . " worker VmHWM %d kB\n", $peaks['/small'] / 1048576, $peaks['/both-framing/' . $size] / 1048576,
                max($hwm ?: [0]));
        $this->assertLessThan(16 << 20, $peaks['/both-framing/' . $size], 'memory stays flat');
    }

    public function testLengthsThatDisagreeEndTheAnswerBeforeItBegins(): void {
        [$port] = Harness::phpServer(self::channelEnv());
        [$wire, $answerKey] = Harness::seal(self::$public, Harness::envelope('http://127.0.0.1:' . self::$target . '/two-lengths'));
        [, , $body] = Harness::parse(Harness::exchange($port, Harness::post(CFP_SEALED_TYPE, $wire)));
        $this->assertSame(['', "502 error\r\nerror: the target's answer has an unclear length\n"],
                          Harness::openSealed($answerKey, $body));
    }

    public function testFatalErrorMidAnswerLeavesNoPlaintextOnTheLeg(): void {
        // The worker fails in the middle of the answer: a signal makes it
        // print a line of its own and end with a fatal error, wherever it is.
        $hook = Harness::tempDir('cfp-hook-') . '/fatal_hook.php';
        file_put_contents($hook, "<?php\npcntl_async_signals(true);\npcntl_signal(SIGUSR1, function () {\n" .
            "    echo 'STRAY-PLAINTEXT-OF-A-FAILING-EXTENSION';\n    trigger_error('forced failure', E_USER_ERROR);\n});\n");
        $blocks = 40;
        foreach ([1 << 17, 1 << 20] as $after) {
            // A server of its own each time: PHP keeps no signal handler after a fatal error.
            [$port, $pid] = Harness::phpServer(self::channelEnv(), ['auto_prepend_file' => $hook]);
            $envelope = Harness::envelope('http://127.0.0.1:' . self::$target . "/trickle/$blocks/50");
            [$wire, $answerKey] = Harness::seal(self::$public, $envelope);
            $fired = false;
            $recording = Harness::exchange($port, Harness::post(CFP_SEALED_TYPE, $wire), 60,
                function (int $received) use (&$fired, $after, $pid) {
                    if (!$fired && $received > $after) $fired = posix_kill($pid, SIGUSR1);
                });
            $this->assertTrue($fired, 'the signal went off mid-answer');
            $this->assertNoPlaintext($recording, "failure after $after bytes");
            [$status, $fields, $body] = Harness::parse($recording);
            $this->assertSame(200, $status);
            [$problem, $answer] = Harness::openSealed($answerKey, $body);
            $this->assertNotSame('', $problem, 'the cut answer has no final record');
            $full = "200 ok\r\nCFP/1 200 OK\r\nContent-Length: " . ($blocks * 65536) . "\r\n\r\n";
            $this->assertGreaterThan(strlen($full), strlen($answer), 'part of the answer had gone out');
            $this->assertStringStartsWith($full, $answer, 'what opens is the true answer\'s beginning');
            $this->assertLessThan($blocks * 65536, strlen($answer));
        }
    }
}
