<?php
// What a small request costs the fetch server where it is cheap to get
// wrong: the answer leaves an FPM worker in one write (its last bytes with
// the end of the request, whatever the answer: open, sealed, a refusal, the
// decoy), and the own-address check of every target tells this host's
// addresses from others by binding them, falling back to the interface list
// only where a bind cannot tell.

require_once __DIR__ . '/Harness.php';

final class RequestCostTest extends ChannelTestCase {
    private static function url(string $path): string {
        return 'http://127.0.0.1:' . self::$target . $path;
    }

    // The worker's writes of FastCGI records (STDOUT, END_REQUEST) while
    // $exchanges ran one after another on it: per write, 'end' when it
    // carries the end of the request, 'part' when it does not.
    private static function fastcgiWrites(FpmHost $host, callable $exchanges): array {
        $workers = array_column($host->processes(), 'pid');
        if (count($workers) !== 1) throw new RuntimeException('expected one worker, found ' . count($workers));
        $log = Harness::tempDir('cfp-strace-') . '/writes';
        [$proc, , $pipes] = Harness::spawn(['strace', '-xx', '-s', '1000000', '-e', 'trace=write,writev,sendto,sendmsg',
                                            '-o', $log, '-p', (string)$workers[0]]);
        // strace is attached once it has written its log's first line or said so.
        for ($i = 0; $i < 100 && !is_file($log); $i++) usleep(50000);
        usleep(200000);
        $exchanges();
        usleep(200000);
        posix_kill(proc_get_status($proc)['pid'], SIGINT);
        for ($i = 0; $i < 100 && proc_get_status($proc)['running']; $i++) usleep(50000);
        $writes = [];
        foreach (file($log, FILE_IGNORE_NEW_LINES) ?: [] as $line) {
            // FastCGI version 1, type 6 (STDOUT) or 3 (END_REQUEST), request 1.
            if (!preg_match('/^\w+\(\d+, \[?\{?(?:iov_base=)?"\\\\x01\\\\x0[36]\\\\x00\\\\x01/', $line)) continue;
            $end = strpos($line, '\\x01\\x03\\x00\\x01\\x00\\x08') !== false;
            $writes[] = $end ? 'end' : 'part';
        }
        return $writes;
    }

    public function testEveryAnswerLeavesTheWorkerInOneWrite(): void {
        if (trim((string)shell_exec('command -v strace')) === '') $this->markTestSkipped('strace is not installed');
        $common = ['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*'];
        $open = Harness::fpmHost($common, [], 1);
        $sealed = Harness::fpmHost($common + ['CORVALEN_FETCH_KEY' => self::$secret], [], 1);
        $cases = [
            'open, small answer' => [$open, function () {
                return Harness::post(CFP_CONTENT_TYPE, Harness::envelope(self::url('/small')));
            }, "ok\r\n"],
            'open, refusal' => [$open, function () {
                return Harness::post(CFP_CONTENT_TYPE, Harness::envelope('ftp://127.0.0.1/'));
            }, 'invalid target URL'],
            'open, decoy' => [$open, function () {
                return "GET /index.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            }, '404 Not Found'],
            'sealed, small answer' => [$sealed, function () {
                return Harness::post(CFP_SEALED_TYPE, Harness::seal(self::$public, Harness::envelope(self::url('/small')))[0]);
            }, null],
        ];
        foreach ($cases as $name => [$host, $request, $expect]) {
            $answers = [];
            $writes = self::fastcgiWrites($host, function () use ($host, $request, &$answers) {
                for ($i = 0; $i < 3; $i++) $answers[] = Harness::exchange($host->port, $request());
            });
            foreach ($answers as $answer) {
                if ($expect !== null) $this->assertStringContainsString($expect, $answer, $name);
                else $this->assertStringStartsWith("HTTP/1.1 200", $answer, $name);
            }
            // One write per answer, and it carries the end of the request.
            $this->assertSame(['end', 'end', 'end'], $writes, "$name: the worker's FastCGI writes");
        }
    }

    public function testThisHostsAddressesAreOwnAndOthersAreNot(): void {
        $own = ['127.0.0.1', '127.3.2.1', '::1', '::ffff:127.0.0.1', '0.0.0.0', '::'];
        foreach ((array)net_get_interfaces() as $interface) {
            foreach ($interface['unicast'] ?? [] as $u) {
                if (isset($u['address']) && filter_var($u['address'], FILTER_VALIDATE_IP)) $own[] = $u['address'];
            }
        }
        foreach ($own as $ip) $this->assertTrue(cfp_is_own($ip), "$ip is this host's");
        // Addresses no test host carries; the list would not name them either.
        $listed = array_map('inet_pton', $own);
        foreach (['8.8.4.4', '203.0.113.250', '::ffff:8.8.4.4', '2001:4860:4860::8844', '2001:db8:ffff::77'] as $ip) {
            $bin = inet_pton($ip);
            $this->assertNotContains(strlen($bin) === 16 && strpos($ip, '::ffff:') === 0 ? substr($bin, 12) : $bin, $listed);
            $this->assertFalse(cfp_is_own($ip), "$ip is not this host's");
        }
        $_SERVER['SERVER_ADDR'] = '203.0.113.9';  // the address the request came in on, even behind a front
        try {
            $this->assertTrue(cfp_is_own('203.0.113.9'));
        } finally {
            unset($_SERVER['SERVER_ADDR']);
        }
    }

    public function testSpecialPurposeBlocksAreNotPublicInEitherFamily(): void {
        $cases = [
            '10.1.2.3' => false, '100.127.255.255' => false, '172.31.0.1' => false, '192.168.9.9' => false,
            '169.254.1.1' => false, '224.0.0.1' => false, '255.255.255.255' => false, '0.1.2.3' => false,
            '::1' => false, '::' => false, 'fe80::1' => false, 'fd12::1' => false, 'ff02::1' => false,
            '2001:db8::1' => false, '::ffff:10.0.0.1' => false, '64:ff9b::a00:1' => false, '::ffff:8.8.8.8' => true,
            '8.8.8.8' => true, '100.128.0.1' => true, '172.32.0.1' => true, '2001:4860:4860::8888' => true,
            '2a00:1450::1' => true, '64:ff9b::808:808' => true,
        ];
        foreach ($cases as $ip => $public) $this->assertSame($public, cfp_is_public($ip), $ip);
    }
}
