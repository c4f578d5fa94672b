<?php
// The fetch server's shared state (fetchserver/index.php, "shared state"):
// the Redis store against a real redis-server on a Unix socket in a short
// temporary folder, the local store of bucket files, and their failures.
// Run: phpunit tests/cluster/StoreTest.php
use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/../../fetchserver/index.php';

final class RedisServer {
    public $dir;
    public $socket;
    private $process;

    public function __construct(string $password) {
        $this->dir = rtrim(shell_exec('mktemp -d /tmp/cfp-redis.XXXXXX'));
        $this->socket = $this->dir . '/redis.sock';
        $this->process = proc_open(['redis-server', '--port', '0', '--unixsocket', $this->socket, '--unixsocketperm', '700',
            '--dir', $this->dir, '--save', '', '--appendonly', 'no', '--requirepass', $password],
            [1 => ['file', $this->dir . '/redis.log', 'a'], 2 => ['file', $this->dir . '/redis.log', 'a']], $pipes);
        for ($i = 0; $i < 100 && !file_exists($this->socket); $i++) usleep(50000);
        if (!file_exists($this->socket)) throw new RuntimeException('redis-server did not start: ' . file_get_contents($this->dir . '/redis.log'));
    }

    public function stop(): void {
        if ($this->process) {
            proc_terminate($this->process);
            proc_close($this->process);
            $this->process = null;
        }
        shell_exec('rm -rf ' . escapeshellarg($this->dir));
    }
}

final class StoreTest extends TestCase {
    const PASSWORD = 'store-test-password';
    private static $redis;
    private static $counter = 0;

    private static $folders = [];

    public static function setUpBeforeClass(): void { self::$redis = new RedisServer(self::PASSWORD); }
    public static function tearDownAfterClass(): void {
        self::$redis->stop();
        foreach (self::$folders as $folder) shell_exec('rm -rf ' . escapeshellarg($folder));
    }

    // A new folder under /tmp, removed after the class.
    private static function folder(): string {
        return self::$folders[] = rtrim(shell_exec('mktemp -d /tmp/cfp-local.XXXXXX'));
    }

    private static function url(string $password = self::PASSWORD, string $more = ''): string {
        return 'unix://' . self::$redis->socket . '?auth=' . urlencode($password) . $more;
    }

    // A new channel (salt) per store, so that tests do not share counters.
    private static function salt(): string { return hash('sha256', 'test-channel-' . getmypid() . '-' . (++self::$counter)); }

    private static function redisStore(): CfpStore { return new CfpRedisStore(cfp_redis_target(self::url()), self::salt()); }

    private static function localStore(): CfpStore {
        return new CfpLocalStore(self::folder() . '/store');
    }

    public function stores(): array {
        return ['redis' => ['redis'], 'local' => ['local']];
    }

    private function make(string $kind): CfpStore { return $kind === 'redis' ? self::redisStore() : self::localStore(); }

    private static function admission(string $client, ?string $nonce = null, int $bytesIn = 100, int $slotSeconds = 600): CfpAdmission {
        $a = new CfpAdmission();
        $a->client = $client;
        $a->id = bin2hex(random_bytes(8));
        $a->nonce = $nonce ?? bin2hex(random_bytes(16));
        $a->now = time();
        $a->time = $a->now;
        $a->slotExpiry = $a->now + $slotSeconds;
        $a->bytesIn = $bytesIn;
        return $a;
    }

    private static function limits(int $inflight = 0, int $daily = 0): array {
        return ['daily_bytes' => $daily, 'max_inflight' => $inflight, 'nonce_ttl' => 660, 'slot_ttl' => 600];
    }

    /** @dataProvider stores */
    public function testANonceIsTakenOnceAndARequestFromBeforeTheRecordIsRefused(string $kind): void {
        $store = $this->make($kind);
        $a = self::admission('client-a');
        $this->assertSame('', $store->admit($a, self::limits()));
        $store->finish($a, []);
        $again = self::admission('client-b', $a->nonce);
        $this->assertSame('replay', $store->admit($again, self::limits()), 'the same nonce from another client');
        $old = self::admission('client-a');
        $old->time -= CFP_SINCE_GRACE + 5;
        $this->assertSame('restarted', $store->admit($old, self::limits()), 'made before the record began');
        $totals = $store->totals();
        $this->assertSame(1, $totals['refused_replay'] ?? 0);
        $this->assertSame(1, $totals['refused_restarted'] ?? 0);
    }

    /** @dataProvider stores */
    public function testInFlightSlotsPerClientAreCappedAndGivenBack(string $kind): void {
        $store = $this->make($kind);
        $held = [];
        for ($i = 0; $i < 3; $i++) {
            $held[] = $a = self::admission('busy');
            $this->assertSame('', $store->admit($a, self::limits(3)), "slot $i");
        }
        $this->assertSame('in-flight', $store->admit(self::admission('busy'), self::limits(3)));
        $this->assertSame('', $store->admit($other = self::admission('someone-else'), self::limits(3)), 'another client is not held up');
        $this->assertSame(4, $store->totals()['in_flight']);
        $store->finish($held[0], ['requests' => 1]);
        $this->assertSame('', $store->admit(self::admission('busy'), self::limits(3)), 'a slot given back is free again');
        $totals = $store->totals();
        $this->assertSame(4, $totals['in_flight']);
        $this->assertSame(1, $totals['refused_in_flight']);
        $this->assertSame(1, $totals['requests']);
    }

    /** @dataProvider stores */
    public function testTheSlotOfAWorkerThatDiedExpires(string $kind): void {
        $store = $this->make($kind);
        $this->assertSame('', $store->admit(self::admission('dies', null, 1, 1), self::limits(1)));
        $this->assertSame('in-flight', $store->admit(self::admission('dies'), self::limits(1)));
        sleep(2);  // never finished: the worker died
        $this->assertSame(0, $store->totals()['in_flight']);
        $this->assertSame('', $store->admit(self::admission('dies'), self::limits(1)));
    }

    /** @dataProvider stores */
    public function testDailyBytesCountBothWaysAndRefuseOnceUsedUp(string $kind): void {
        $store = $this->make($kind);
        $limit = self::limits(0, 1000);
        $a = self::admission('heavy', null, 300);
        $this->assertSame('', $store->admit($a, $limit));
        $a->bytesOut = 600;
        $store->finish($a, ['bytes_out' => 600]);
        $this->assertSame('', $store->admit(self::admission('heavy', null, 99), $limit), '900 of 1000 used');
        $this->assertSame('', $store->admit(self::admission('heavy', null, 1), $limit), '999 used');
        $this->assertSame('daily-bytes', $store->admit(self::admission('heavy', null, 1), $limit), '1000 used');
        $this->assertSame('', $store->admit(self::admission('light', null, 10), $limit), 'per client');
        $this->assertSame(1, $store->totals()['refused_daily_bytes']);
    }

    public function testTwoStoresOnOneRedisShareNoncesSlotsAndBytesButChannelsDoNot(): void {
        $salt = self::salt();
        $nodeA = new CfpRedisStore(cfp_redis_target(self::url()), $salt);
        $nodeB = new CfpRedisStore(cfp_redis_target(self::url()), $salt);
        $otherChannel = new CfpRedisStore(cfp_redis_target(self::url()), self::salt());
        $a = self::admission('shared', null, 400);
        $this->assertSame('', $nodeA->admit($a, self::limits(1, 1000)));
        $this->assertSame('replay', $nodeB->admit(self::admission('x', $a->nonce), self::limits()));
        $this->assertSame('in-flight', $nodeB->admit(self::admission('shared'), self::limits(1, 1000)));
        $a->bytesOut = 700;
        $nodeA->finish($a, ['requests' => 1]);
        $this->assertSame('daily-bytes', $nodeB->admit(self::admission('shared'), self::limits(1, 1000)));
        $this->assertSame('', $otherChannel->admit(self::admission('shared', $a->nonce), self::limits(1, 1000)));
        $this->assertSame($nodeA->totals(), $nodeB->totals());
    }

    public function testRedisFailuresRefuseNeverAdmit(): void {
        $cases = [
            'wrong password' => [self::url('not-the-password'), 'Redis refused the password'],
            'no server' => ['unix:///tmp/cfp-no-such-redis.sock', 'Redis cannot be reached'],
            'closed port' => ['tcp://127.0.0.1:1?auth=x&timeout=0.5', 'Redis cannot be reached'],
            'not a URL' => ['redis://127.0.0.1', 'CORVALEN_FETCH_REDIS is not'],
        ];
        foreach ($cases as $name => [$url, $why]) {
            try {
                $store = new CfpRedisStore(cfp_redis_target($url), self::salt());
                $verdict = $store->admit(self::admission('c'), self::limits());
                $this->fail("$name: admitted ($verdict)");
            } catch (CfpStoreDown $e) {
                if ($why !== null) $this->assertStringContainsString($why, $e->getMessage(), $name);
                $this->assertStringNotContainsString('not-the-password', $e->getMessage());
            }
        }
    }

    public function testWithoutThePasswordAFreshWorkerIsRefused(): void {
        // A process of its own: php-redis hands a worker's kept connections
        // to later stores of the same worker, password and all.
        $script = 'require ' . var_export(__DIR__ . '/../../fetchserver/index.php', true) . ';' .
            'try { $a = new CfpAdmission(); $a->client = "c"; $a->id = "i"; $a->now = $a->time = time();' .
            '$a->slotExpiry = $a->now + 60; $v = (new CfpRedisStore(cfp_redis_target(' .
            var_export('unix://' . self::$redis->socket, true) . '), "s"))->admit($a, ' . var_export(self::limits(), true) .
            '); echo "admitted: $v"; } catch (CfpStoreDown $e) { echo "down: ", $e->getMessage(); }';
        $out = shell_exec('php -r ' . escapeshellarg($script) . ' 2>&1');
        $this->assertSame('down: Redis refused the password', $out);
    }

    public function testAFullRedisAndAStoppedRedisRefuse(): void {
        $store = self::redisStore();
        $this->assertSame('', $store->admit(self::admission('c'), self::limits()));
        $admin = new Redis();
        $admin->connect(self::$redis->socket);
        $admin->auth(self::PASSWORD);
        $admin->config('SET', 'maxmemory', '1');
        try {
            $store->admit(self::admission('c'), self::limits());
            $this->fail('admitted with Redis out of memory');
        } catch (CfpStoreDown $e) {
            $this->assertStringContainsString('out of memory', $e->getMessage());
        } finally {
            $admin->config('SET', 'maxmemory', '0');
        }
        // Redis gone between two requests of one worker (its kept connection).
        $redis = new RedisServer('other');
        $url = 'unix://' . $redis->socket . '?auth=other';
        $store = new CfpRedisStore(cfp_redis_target($url), self::salt());
        $this->assertSame('', $store->admit(self::admission('c'), self::limits()));
        $redis->stop();
        try {
            $store->admit(self::admission('c'), self::limits());
            $this->fail('admitted with Redis stopped');
        } catch (CfpStoreDown $e) {
            $this->assertStringContainsString('cannot be reached', $e->getMessage());
        }
        $this->expectException(CfpStoreDown::class);
        new CfpRedisStore(cfp_redis_target($url), self::salt());
    }

    // A table of one bucket with one home: every nonce shares one window.
    private static function oneWindowStore(): CfpLocalStore {
        return new CfpLocalStore(self::folder() . '/store', 'k', 1, 1);
    }

    public function testAFullWindowRefusesInsteadOfForgetting(): void {
        $store = self::oneWindowStore();
        $now = time();
        $nonces = [];
        for ($i = 0; $i < CfpLocalStore::WINDOW; $i++) {
            $nonces[] = $n = bin2hex(random_bytes(16));
            // The first half expires at $now + 600, the second at $now + 900.
            $this->assertSame('', $store->recordNonce($n, $i < CfpLocalStore::WINDOW / 2 ? $now : $now + 300, 600));
        }
        $this->assertSame('full', $store->recordNonce(bin2hex(random_bytes(16)), $now + 300, 600));
        foreach ($nonces as $i => $n) $this->assertSame('replay', $store->recordNonce($n, $now + 300, 600), "record $i");
        // Once the first half has expired, their places are taken again;
        // the live records stay, also behind a place taken again.
        $this->assertSame('', $store->recordNonce(bin2hex(random_bytes(16)), $now + 601, 600));
        foreach (array_slice($nonces, CfpLocalStore::WINDOW / 2) as $i => $n) {
            $this->assertSame('replay', $store->recordNonce($n, $now + 601, 600), 'a live record survives');
        }
        $this->assertSame('', $store->recordNonce($nonces[1], $now + 601, 600), 'an expired record is forgotten');
    }

    // An adversary with the channel's public key makes as many valid
    // requests as it likes: the table stays within its bytes, refuses once
    // full rather than forgetting a live nonce, and is whole again when they expire.
    public function testAFloodStaysWithinItsBoundsAndForgetsNothingLive(): void {
        $dir = self::folder() . '/store';
        [$buckets, $slots] = [4, 64];
        $store = new CfpLocalStore($dir, 'k', $buckets, $slots);
        $now = time();
        $taken = [];
        $full = 0;
        for ($i = 0; $i < 8 * $buckets * $slots; $i++) {
            $n = bin2hex(random_bytes(16));
            $verdict = $store->recordNonce($n, $now, 600);
            if ($verdict === '') $taken[] = $n;
            elseif ($verdict === 'full') $full++;
            else $this->fail("a new nonce was called '$verdict'");
        }
        $this->assertGreaterThan(0, $full);
        $this->assertLessThanOrEqual($buckets * ($slots + CfpLocalStore::WINDOW - 1), count($taken));
        foreach ($taken as $n) $this->assertSame('replay', $store->recordNonce($n, $now + 599, 600));
        $bytes = 0;
        foreach (glob($dir . '/*') as $f) $bytes += filesize($f);
        $this->assertLessThanOrEqual($buckets * ($slots + CfpLocalStore::WINDOW - 1) * CfpLocalStore::RECORD + 64, $bytes);
        $this->assertSame('', $store->recordNonce(bin2hex(random_bytes(16)), $now + 600, 600), 'all expired: room again');
    }

    // The nonce must be known for as long as its request's time is inside
    // the window, wherever in the window it was first seen.
    public function testARequestIsRefusedOutsideTheWindowAndItsNonceKnownAsLongAsInside(): void {
        $settings = cfp_settings();
        $skew = $settings['max_skew'];
        $limits = cfp_limits($settings);
        $_SERVER['REMOTE_ADDR'] = '192.0.2.9';
        // Records that began long ago: no request of the window is from before them.
        $salt = self::salt();
        $admin = new Redis();
        $admin->connect(self::$redis->socket);
        $admin->auth(self::PASSWORD);
        $admin->set('cfp:' . substr($salt, 0, 8) . ':since', (string)(time() - 3 * $skew));
        $dir = self::folder();
        file_put_contents("$dir/since", (string)(time() - 3 * $skew));
        touch("$dir/since", time() - 3 * $skew);
        $stores = ['redis' => new CfpRedisStore(cfp_redis_target(self::url()), $salt), 'local' => new CfpLocalStore($dir)];
        foreach ($stores as $kind => $store) {
            CfpState::$store = $store;
            foreach ([-$skew, $skew, 0] as $offset) {
                $meta = ['time' => (string)(time() + $offset), 'nonce' => bin2hex(random_bytes(16))];
                $this->assertInstanceOf(CfpAdmission::class, cfp_admit($settings, $meta, true), "$kind: $offset s");
                try {
                    cfp_admit($settings, $meta, true);
                    $this->fail("$kind: replay at $offset s admitted");
                } catch (CfpRefusal $e) {
                    $this->assertStringContainsString('replayed request', $e->getMessage());
                }
            }
            foreach ([-$skew - 2, $skew + 2] as $offset) {
                try {
                    cfp_admit($settings, ['time' => (string)(time() + $offset), 'nonce' => bin2hex(random_bytes(16))], true);
                    $this->fail("$kind: a request $offset s off admitted");
                } catch (CfpRefusal $e) {
                    $this->assertStringContainsString('outside the allowed window', $e->getMessage());
                }
            }
        }
        CfpState::$store = null;
        CfpState::$admission = null;
        // A request from the window's far end, first seen now, may come
        // again until its time is 2 x skew old: the record must last that long.
        $store = self::localStore();
        $a = self::admission('edge');
        $a->time = $a->now + $skew;
        $this->assertSame('', $store->admit($a, $limits));
        $again = self::admission('edge', $a->nonce);
        $again->time = $a->time;
        $again->now = $a->now + 2 * $skew;
        $this->assertSame('replay', $store->admit($again, $limits));
    }

    // Several FPM workers of one node (one folder), or several nodes (one
    // Redis), racing with the same recorded requests: each is taken once.
    /** @dataProvider stores */
    public function testRacingProcessesTakeEachNonceOnce(string $kind): void {
        $where = $kind === 'redis' ? self::url() : self::folder() . '/store';
        $salt = self::salt();
        $nonces = [];
        for ($i = 0; $i < 300; $i++) $nonces[] = bin2hex(random_bytes(16));
        $script = 'require ' . var_export(__DIR__ . '/../../fetchserver/index.php', true) . ';' .
            '[, $kind, $where, $salt, $list] = $argv; $out = [];' .
            '$store = $kind === "redis" ? new CfpRedisStore(cfp_redis_target($where), $salt) : new CfpLocalStore($where, $salt);' .
            'foreach (explode(",", $list) as $n) { $a = new CfpAdmission(); $a->client = "c" . getmypid();' .
            '$a->id = bin2hex(random_bytes(8)); $a->nonce = $n; $a->now = $a->time = time(); $a->slotExpiry = $a->now + 60;' .
            '$v = $store->admit($a, ["daily_bytes" => 0, "max_inflight" => 0, "nonce_ttl" => 660, "slot_ttl" => 60]);' .
            'if ($v === "") $store->finish($a, []); $out[$n] = $v; } echo json_encode($out);';
        $workers = [];
        for ($w = 0; $w < 4; $w++) {
            $workers[] = proc_open(['php', '-r', $script, '--', $kind, $where, $salt, implode(',', $nonces)],
                                   [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
            $outputs[] = $pipes;
        }
        $taken = array_fill_keys($nonces, 0);
        foreach ($workers as $w => $proc) {
            $verdicts = json_decode(stream_get_contents($outputs[$w][1]), true);
            $this->assertIsArray($verdicts, stream_get_contents($outputs[$w][2]));
            proc_close($proc);
            foreach ($verdicts as $n => $v) {
                $this->assertContains($v, ['', 'replay'], $n);
                if ($v === '') $taken[$n]++;
            }
        }
        $this->assertSame(array_fill_keys($nonces, 1), $taken);
    }

    // The older record of rings (its files "n000".."n3ff"): a nonce a worker
    // still running the older script recorded is refused, and a ring no
    // worker wrote within a nonce's lifetime is removed; torn or foreign
    // bytes there change nothing.
    public function testTheOlderRecordsRingsAreHonouredWhileAliveThenRemoved(): void {
        $dir = self::folder() . '/store';
        $store = new CfpLocalStore($dir, 'k');
        $now = time();
        $old = '0000' . bin2hex(random_bytes(14));    // its ring: "n000"
        $expired = '0000' . str_repeat('ab', 14);
        $ring = pack('N', 2) . pack('N', $now + 600) . hex2bin($old) . pack('N', $now - 1) . hex2bin($expired);
        file_put_contents("$dir/n000", str_pad($ring, 4 + CfpLocalStore::OLD_RING * 20, "\0"));
        $this->assertSame('replay', $store->recordNonce($old, $now, 600), 'recorded by the older script');
        $this->assertSame('', $store->recordNonce($expired, $now, 600), 'expired in the ring');
        $this->assertSame('replay', $store->recordNonce($expired, $now, 600));
        file_put_contents("$dir/n001", random_bytes(37));  // torn
        $this->assertSame('', $store->recordNonce('0001' . bin2hex(random_bytes(14)), $now, 600));
        touch("$dir/n000", $now - 601);
        $this->assertSame('', $store->recordNonce('0000' . bin2hex(random_bytes(14)), $now, 600));
        $this->assertFileDoesNotExist("$dir/n000", 'a ring idle for a lifetime is gone');
    }

    public function testSettingsAreParsedOrRefused(): void {
        foreach (['1G' => 1 << 30, '500M' => 500 << 20, '64k' => 65536, '1GiB' => 1 << 30, '1000' => 1000, '' => 0, '0' => 0] as $text => $bytes) {
            $this->assertSame($bytes, cfp_size((string)$text, 'X'), "size $text");
        }
        $targets = [
            'tcp://10.0.0.5:6380?auth=p%26w&db=2' => ['10.0.0.5', 6380, 'p&w', 2],
            'tcp://redis.internal' => ['redis.internal', 6379, null, 0],
            'tcp://[fd00::5]:6379?auth=x' => ['fd00::5', 6379, 'x', 0],
            'unix:///run/redis/redis.sock?auth=s&db=3' => ['/run/redis/redis.sock', 0, 's', 3],
        ];
        foreach ($targets as $url => [$host, $port, $auth, $db]) {
            [$h, $p, $o] = cfp_redis_target($url);
            $this->assertSame([$host, $port, $auth, $db, ''], [$h, $p, $o['auth'], $o['db'], $o['problem']], $url);
        }
        foreach (['http://x', 'tcp://:pw@host', 'unix://relative.sock', 'redis'] as $bad) {
            $this->assertNotSame('', cfp_redis_target($bad)[2]['problem'], $bad);
        }
    }

    public function testTheStatusPageOpensOnlyForItsToken(): void {
        $cases = [
            // setting, Authorization field, method, opens
            ['secret-token', 'Bearer secret-token', 'GET', true],
            ['secret-token', 'bearer secret-token ', 'GET', true],
            ['secret-token', 'Bearer secret-tokeN', 'GET', false],
            ['secret-token', 'Bearer secret-token-and-more', 'GET', false],
            ['secret-token', 'Basic secret-token', 'GET', false],
            ['secret-token', '', 'GET', false],
            ['secret-token', 'Bearer secret-token', 'POST', false],
            ['', 'Bearer ', 'GET', false],
            [null, 'Bearer secret-token', 'GET', false],
        ];
        foreach ($cases as [$token, $field, $method, $opens]) {
            $token === null ? putenv('CORVALEN_FETCH_STATUS_TOKEN') : putenv('CORVALEN_FETCH_STATUS_TOKEN=' . $token);
            $_SERVER['REQUEST_METHOD'] = $method;
            $_SERVER['HTTP_AUTHORIZATION'] = $field;
            $this->assertSame($opens, cfp_status_requested(), json_encode([$token, $field, $method]));
        }
        putenv('CORVALEN_FETCH_STATUS_TOKEN');
    }

    public function testRefusalsAreCountedByKindNeverByTheirText(): void {
        $cases = [
            [403, 'refused: replayed request (nonce already used)', 'replay'],
            [403, 'refused: signature mismatch (wrong password, or the request was altered)', 'password'],
            [403, 'refused: request time outside the allowed window (check the computer clock)', 'time'],
            [403, 'refused: nested envelope: a fetch server does not pass the fetch protocol on', 'nested'],
            [403, 'refused: the request body is larger than this fetch server takes (128 MiB)', 'too_large'],
            [403, 'refused: target port 25 not allowed (allowed: 80, 443)', 'target'],
            [403, 'refused: malformed envelope (no head)', 'malformed'],
            [429, 'refused: limit=daily-bytes max=1 reset=5; used up', 'daily_bytes'],
            [429, 'refused: limit=in-flight max=1 reset=0; busy', 'in_flight'],
            [503, 'refused: store=unavailable; Redis cannot be reached', 'store'],
            [403, 'refused: secret.example.com/private?q=1', 'other'],
        ];
        foreach ($cases as [$status, $text, $kind]) {
            CfpState::$outcome = [$status, 'refused', $text];
            $this->assertSame(['refused_' . $kind => 1], cfp_outcome_counts(), $text);
        }
        CfpState::$outcome = [504, 'error', 'error: the target example.com sent no response within 30 s'];
        $this->assertSame(['timeouts' => 1], cfp_outcome_counts());
        CfpState::$outcome = [502, 'error', 'error: cannot resolve example.com'];
        $this->assertSame(['errors' => 1], cfp_outcome_counts());
        CfpState::$outcome = null;
    }

    public function testTheClientKeyHidesTheAddressAndGroupsAnIpv6Subscriber(): void {
        $settings = ['password' => 'pw'];
        $key = function (string $address) use ($settings) {
            $_SERVER['REMOTE_ADDR'] = $address;
            return cfp_client_key($settings);
        };
        $this->assertSame($key('2001:db8:1:2::1'), $key('2001:db8:1:2:ffff::9'), 'one /64');
        $this->assertNotSame($key('2001:db8:1:2::1'), $key('2001:db8:1:3::1'));
        $this->assertSame($key('192.0.2.7'), $key('::ffff:192.0.2.7'));
        $this->assertNotSame($key('192.0.2.7'), $key('192.0.2.8'));
        $this->assertStringNotContainsString('192', $key('192.0.2.7'));
    }
}
