<?php
// The fetch server's sealing against the vectors the proxy's tests share
// (tests/proxy/seal/sealed_vectors.txt), and as an adversary on the leg sees it:
// flips, cuts and reordered records refused; the sealed writer's output
// opened again; "keygen" and "public" print a usable pair.

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/Harness.php';

final class SealingTest extends TestCase {
    private static $v;

    public static function setUpBeforeClass(): void {
        self::$v = self::readVectors(FETCHSERVER_ROOT . '/tests/proxy/seal/sealed_vectors.txt');
    }

    public static function tearDownAfterClass(): void {
        Harness::stopAll();
    }

    public static function readVectors(string $path): array {
        $v = [];
        foreach (file($path, FILE_IGNORE_NEW_LINES) as $line) {
            if ($line === '' || $line[0] === '#') continue;
            [$name, $hex] = explode(': ', $line, 2);
            $v[$name] = hex2bin($hex);
        }
        return $v;
    }

    // [problem, content] of a sealed request as the fetch server opens it.
    private static function openRequest(string $wire): array {
        $keys = strlen($wire) >= 32 ? cfp_sealed_keys(self::$v['channel_secret'], substr($wire, 0, 32)) : null;
        if ($keys === null) return ['no key agreement', ''];
        return Harness::openSealed($keys[0], substr($wire, 32));
    }

    // A request sealed the way the proxy does, with a given ephemeral secret.
    public static function sealRequest(string $channelPublic, string $ephemeralSecret, array $records): string {
        $ephemeralPublic = sodium_crypto_scalarmult_base($ephemeralSecret);
        $shared = sodium_crypto_scalarmult($ephemeralSecret, $channelPublic);
        $key = hash_hkdf('sha256', $shared, 32, CFP_SEALED_REQUEST_INFO, $ephemeralPublic . $channelPublic);
        [$state, $header] = sodium_crypto_secretstream_xchacha20poly1305_init_push($key);
        $out = $ephemeralPublic . $header;
        foreach ($records as $i => $r) $out .= cfp_sealed_record($state, $r, $i === count($records) - 1);
        return $out;
    }

    // What CfpSealedWriter puts on the wire for a status, a marker and some
    // writes: a PHP of its own runs it, as a web request would, from its first byte.
    private static function sealedAnswer(string $key, int $status, string $marker, array $pieces, bool $aes = false): string {
        $input = Harness::tempDir('cfp-writer-') . '/pieces';
        file_put_contents($input, serialize([$key, $status, $marker, $pieces, $aes]));
        $code = 'require ' . var_export(FETCHSERVER_ROOT . '/fetchserver/index.php', true) . ';' .
                '[$key, $status, $marker, $pieces, $aes] = unserialize(file_get_contents($argv[1]));' .
                'CfpWire::guard(); $w = new CfpSealedWriter($key, $aes); $w->begin($status, $marker, "text/plain");' .
                'foreach ($pieces as $p) $w->write($p); $w->end();';
        return (string)shell_exec(escapeshellarg(PHP_BINARY) . ' -r ' . escapeshellarg($code) . ' ' . escapeshellarg($input));
    }

    public function testKnownAnswersOfBothSides(): void {
        $v = self::$v;
        $this->assertSame($v['channel_public'], sodium_crypto_scalarmult_base($v['channel_secret']));
        $this->assertSame($v['channel_public_base64url'],
                          sodium_bin2base64($v['channel_public'], SODIUM_BASE64_VARIANT_URLSAFE_NO_PADDING));
        $this->assertSame([$v['request_key'], $v['answer_key'], $v['answer_aes_key']],
                          cfp_sealed_keys($v['channel_secret'], $v['ephemeral_public']));
        foreach (explode(',', $v['padded_sizes']) as $item) {
            [$n, $padded] = explode('=', $item);
            $this->assertSame((int)$padded, cfp_sealed_padded_size((int)$n), "padded size of $n bytes");
        }
        foreach (['request_sealed_by_cpp', 'request_sealed_by_php'] as $name) {
            $this->assertSame(['', $v['request_plain']], self::openRequest($v[$name]), $name);
        }
        foreach (['answer_sealed_by_cpp', 'answer_sealed_by_php'] as $name) {
            $this->assertSame(['', $v['answer_plain']], Harness::openSealed($v['answer_key'], $v[$name]), $name);
        }
        foreach (['answer_aes_sealed_by_cpp', 'answer_aes_sealed_by_php'] as $name) {
            $this->assertSame(['', $v['answer_plain']], array_slice(Harness::openSealedAes($v['answer_aes_key'], $v[$name]), 0, 2), $name);
        }
    }

    // An AES-256-GCM answer as an adversary on the leg would change it: every
    // flipped bit (the final mark in the length word too), every cut, records
    // swapped, dropped or taken from another answer.
    public function testAnAesAnswerIsReadOnlyWhenWholeAndInOrder(): void {
        $key = self::$v['answer_aes_key'];
        $wire = self::$v['answer_aes_sealed_by_php'];
        for ($i = 0; $i < strlen($wire); $i++) {
            $bad = $wire;
            $bad[$i] = chr(ord($bad[$i]) ^ (1 << ($i % 8)));
            $this->assertNotSame('', Harness::openSealedAes($key, $bad)[0], "bit flipped at $i");
        }
        for ($cut = 0; $cut < strlen($wire); $cut += 7) {
            $this->assertNotSame('', Harness::openSealedAes($key, substr($wire, 0, $cut))[0], "cut at $cut");
        }
        $r = str_split($wire, 4 + 256 + CFP_SEALED_AES_TAG);  // three records of the smallest class
        $this->assertCount(3, $r);
        $other = cfp_sealed_aes_record(random_bytes(32), 1, 'other answer', false);  // another answer's key
        foreach (['swapped' => $r[1] . $r[0] . $r[2], 'one left out' => $r[0] . $r[2],
                  'one repeated' => $r[0] . $r[0] . $r[1] . $r[2], 'from another answer' => $r[0] . $other . $r[2],
                  'the final mark taken off' => $r[0] . $r[1] . (pack('N', unpack('N', $r[2])[1] & 0x7fffffff) . substr($r[2], 4)),
                  'after the final record' => $wire . $r[2]] as $what => $bad) {
            $this->assertNotSame('', Harness::openSealedAes($key, $bad)[0], $what);
        }
    }

    public function testNoFlippedBitAndNoCutOfARequestIsAccepted(): void {
        $wire = self::$v['request_sealed_by_cpp'];
        for ($i = 0; $i < strlen($wire); $i++) {
            $bad = $wire;
            $bad[$i] = chr(ord($bad[$i]) ^ (1 << ($i % 8)));
            $this->assertNotSame('', self::openRequest($bad)[0], "bit flipped at $i");
        }
        for ($cut = 0; $cut < strlen($wire); $cut++) {
            $this->assertNotSame('', self::openRequest(substr($wire, 0, $cut))[0], "cut at $cut");
        }
        $this->assertNotSame('', self::openRequest($wire . "\0")[0], 'a byte after the final record');
    }

    public function testRecordsOutOfOrderOrFromElsewhereAreRefused(): void {
        $pieces = ['first record ', 'second record ', 'third and final'];
        $public = self::$v['channel_public'];
        $request = self::sealRequest($public, random_bytes(32), $pieces);
        $this->assertSame(['', implode('', $pieces)], self::openRequest($request));
        $prefix = 32 + 24;
        $recordLength = 4 + 256 + 17;  // every piece pads to the smallest class
        $r = str_split(substr($request, $prefix), $recordLength);
        $head = substr($request, 0, $prefix);
        $other = self::sealRequest($public, random_bytes(32), $pieces);
        foreach ([
            'records swapped' => $head . $r[1] . $r[0] . $r[2],
            'a record repeated' => $head . $r[0] . $r[0] . $r[1] . $r[2],
            'a record left out' => $head . $r[0] . $r[2],
            'the final record first' => $head . $r[2],
            'a record of another exchange' => $head . $r[0] . substr($other, $prefix + $recordLength, $recordLength) . $r[2],
            'without the final record' => $head . $r[0] . $r[1],
        ] as $what => $bad) {
            $this->assertNotSame('', self::openRequest($bad)[0], $what);
        }
        $this->assertNull(cfp_sealed_keys(self::$v['channel_secret'], str_repeat("\0", 32)), 'a low-order ephemeral key');
    }

    public function testTheSealedWriterSealsEveryWriteInBoundedRecordsAndEndsWithAFinalOne(): void {
        $key = self::$v['answer_key'];
        $answer = self::sealedAnswer($key, 200, 'ok', ['CFP/1 200 OK', "\r\n\r\n", "0\r\nok\r\n"]);
        $this->assertSame(['', "200 ok\r\nCFP/1 200 OK\r\n\r\n0\r\nok\r\n"], Harness::openSealed($key, $answer));
        $this->assertNotSame('', Harness::openSealed(self::$v['request_key'], $answer)[0], 'not with the request key');
        $refusal = self::sealedAnswer($key, 403, 'refused', ["refused: replayed request\n"]);
        $this->assertSame(['', "403 refused\r\nrefused: replayed request\n"], Harness::openSealed($key, $refusal));
        $big = random_bytes(3 << 20);
        $answer = self::sealedAnswer($key, 200, 'ok', [$big, 'x']);
        $this->assertSame(['', "200 ok\r\n" . $big . 'x'], Harness::openSealed($key, $answer));
        $this->assertLessThan(strlen($big) * 1.01, strlen($answer), 'full records carry no padding');
        // Every record within the bound a reader may hold to.
        $at = 24;
        while ($at < strlen($answer)) {
            $n = unpack('N', substr($answer, $at, 4))[1];
            $this->assertLessThanOrEqual(CFP_SEALED_MAX_RECORD, $n);
            $at += 4 + $n;
        }
        $this->assertSame(strlen($answer), $at);
    }

    // curl hands the writer 16 KiB at a time: the pieces gather into full
    // records, in both ciphers, and the last record is the final one.
    public function testSmallWritesGatherIntoFullRecords(): void {
        $pieces = str_split(random_bytes(1 << 20), 16384);
        $expected = "200 ok\r\n" . implode('', $pieces);
        $chacha = self::sealedAnswer(self::$v['answer_key'], 200, 'ok', $pieces);
        $this->assertSame(['', $expected], Harness::openSealed(self::$v['answer_key'], $chacha));
        [$problem, $content, $lengths] = Harness::openSealedAes(self::$v['answer_aes_key'],
            self::sealedAnswer(self::$v['answer_aes_key'], 200, 'ok', $pieces, true));
        $this->assertSame(['', $expected], [$problem, $content]);
        $this->assertCount(5, $lengths, 'four full records and the rest');
        $this->assertSame(array_fill(0, 4, CFP_SEALED_RECORD_CONTENT + 1 + CFP_SEALED_AES_TAG), array_slice($lengths, 0, 4));
        $this->assertLessThan(strlen($expected) * 1.005, strlen($chacha), 'next to no padding');
    }

    public function testKeygenAndPublicPrintAUsablePair(): void {
        $script = FETCHSERVER_ROOT . '/fetchserver/index.php';
        $out = shell_exec(escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg($script) . ' keygen');
        $this->assertMatchesRegularExpression('/\Asecret: ([A-Za-z0-9+\/]{43}=)\npublic: ([A-Za-z0-9_-]{43})\n\z/', (string)$out);
        preg_match('/\Asecret: (\S+)\npublic: (\S+)\n\z/', $out, $m);
        $this->assertSame($m[2], sodium_bin2base64(sodium_crypto_scalarmult_base(base64_decode($m[1], true)),
                                                   SODIUM_BASE64_VARIANT_URLSAFE_NO_PADDING));
        $again = shell_exec('CORVALEN_FETCH_KEY=' . escapeshellarg($m[1]) . ' ' . escapeshellarg(PHP_BINARY) . ' ' .
                            escapeshellarg($script) . ' public');
        $this->assertSame('public: ' . $m[2] . "\n", $again);
    }

    // The channel's public key kept in the temporary folder: a file planted
    // under its name by another user of the host, or left torn, is never
    // taken for the key (it would fail every exchange); the key is made again.
    public function testAPlantedOrTornPublicKeyFileIsNotTrusted(): void {
        $secret = random_bytes(SODIUM_CRYPTO_SCALARMULT_SCALARBYTES);
        $public = sodium_crypto_scalarmult_base($secret);
        $tmp = Harness::tempDir('cfp-public-');
        $name = $tmp . '/corvalen-fetch-public-' . substr(hash('sha256', "cfp-channel-public\0" . $secret), 0, 32);
        $code = 'require ' . var_export(FETCHSERVER_ROOT . '/fetchserver/index.php', true) . ';' .
                'echo bin2hex(cfp_channel_public(hex2bin($argv[1])));';
        $run = fn() => hex2bin(trim((string)shell_exec('TMPDIR=' . escapeshellarg($tmp) . ' ' . escapeshellarg(PHP_BINARY) .
                                                       ' -r ' . escapeshellarg($code) . ' ' . bin2hex($secret))));
        $other = sodium_crypto_scalarmult_base(random_bytes(SODIUM_CRYPTO_SCALARMULT_SCALARBYTES));
        $planted = [
            'a bare key' => $other,
            'a key with a MAC under another secret' => $other . hash_hmac('sha256', "cfp-channel-public-mac\0" . $other, random_bytes(32), true),
            'torn' => substr($public, 0, 20),
        ];
        foreach ($planted as $what => $bytes) {
            file_put_contents($name, $bytes);
            $this->assertSame(bin2hex($public), bin2hex($run()), $what);
            $this->assertSame(bin2hex($public), bin2hex(substr((string)file_get_contents($name), 0, 32)), "$what: made again");
            $this->assertSame(bin2hex($public), bin2hex($run()), "$what: the file made again is taken");
        }
    }
}
