<?php
// The answer's cipher on a sealed channel, on nginx + PHP-FPM: a proxy that
// offers AES-256-GCM inside the seal gets its answer in it, under a key of its
// own; one that does not (an older proxy), or a host that turned AES off,
// gets XChaCha20-Poly1305. Nobody on the way can take the offer out or
// relabel the answer. Large answers leave in large records, and an answer
// that trickles is not held back while its record fills.

require_once __DIR__ . '/Harness.php';

final class AnswerCipherTest extends ChannelTestCase {
    private static $host;
    private static $aesOff;

    public static function setUpBeforeClass(): void {
        parent::setUpBeforeClass();
        $common = ['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*',
                   'CORVALEN_FETCH_KEY' => self::$secret];
        self::$host = Harness::fpmHost($common);
        self::$aesOff = Harness::fpmHost($common + ['CORVALEN_FETCH_SEAL_CIPHER' => 'xchacha20-poly1305']);
    }

    protected function setUp(): void {
        if (!sodium_crypto_aead_aes256gcm_is_available()) $this->markTestSkipped('this processor has no AES instructions');
    }

    private static function url(string $path): string {
        return 'http://127.0.0.1:' . self::$target . $path;
    }

    // [content type, problem, content, record lengths] of the answer as the
    // proxy would open it, by the cipher its content type names.
    private static function sealedExchange(FpmHost $host, string $envelope, ?string $wire = null): array {
        [$sealed, $answerKey, $aesKey] = Harness::seal(self::$public, $envelope);
        [$status, $fields, $body] = Harness::parse(Harness::exchange($host->port, Harness::post(CFP_SEALED_TYPE, $wire ?? $sealed)));
        $type = (string)Harness::field($fields, 'Content-Type');
        if ($status !== 200) return [$type, "HTTP $status", '', []];
        if ($type === CFP_SEALED_AES_TYPE) return array_merge([$type], Harness::openSealedAes($aesKey, $body));
        return array_merge([$type], Harness::openSealed($answerKey, $body), [[]]);
    }

    public function testTheOfferDecidesTheCipherAndEachCipherHasItsOwnKey(): void {
        $cases = [
            'offered' => [self::$host, CFP_SEAL_AES_GCM, CFP_SEALED_AES_TYPE],
            'not offered (an older proxy)' => [self::$host, null, CFP_SEALED_TYPE],
            'offered among others' => [self::$host, 'chacha20-poly1305-x aes-256-gcm', CFP_SEALED_AES_TYPE],
            'an unknown cipher offered' => [self::$host, 'aes-128-ocb', CFP_SEALED_TYPE],
            'offered to a host with AES off' => [self::$aesOff, CFP_SEAL_AES_GCM, CFP_SEALED_TYPE],
        ];
        foreach ($cases as $what => [$host, $offer, $type]) {
            $envelope = Harness::envelope(self::url('/small'));
            if ($offer !== null) $envelope = Harness::offering($envelope, $offer);
            [$gotType, $problem, $content] = self::sealedExchange($host, $envelope);
            $this->assertSame($type, $gotType, $what);
            $this->assertSame('', $problem, $what);
            $this->assertStringStartsWith("200 ok\r\nCFP/1 200 OK\r\n", $content, $what);
            $this->assertStringEndsWith("5\r\nhello0\r\nok\r\n", $content, $what);
        }
        // Relabelled on the way: opened with the other cipher's key, nothing opens.
        [$wire, $answerKey, $aesKey] = Harness::seal(self::$public, Harness::offering(Harness::envelope(self::url('/small'))));
        [, , $aesBody] = Harness::parse(Harness::exchange(self::$host->port, Harness::post(CFP_SEALED_TYPE, $wire)));
        $this->assertSame('', Harness::openSealedAes($aesKey, $aesBody)[0]);
        $this->assertNotSame('', Harness::openSealedAes($answerKey, $aesBody)[0], 'AES records under the XChaCha20 key');
        $this->assertNotSame('', Harness::openSealed($answerKey, $aesBody)[0], 'AES records read as XChaCha20');
        [$wire, $answerKey, $aesKey] = Harness::seal(self::$public, Harness::envelope(self::url('/small')));
        [, , $chachaBody] = Harness::parse(Harness::exchange(self::$host->port, Harness::post(CFP_SEALED_TYPE, $wire)));
        $this->assertNotSame('', Harness::openSealedAes($aesKey, $chachaBody)[0], 'XChaCha20 records read as AES');
    }

    // The offer travels inside the seal: a flip anywhere in the request (the
    // offer's bytes among them) gets the decoy, never an answer in the
    // weaker cipher; the same request again is refused as a replay.
    public function testTheOfferCannotBeTakenOutOrReplayed(): void {
        $envelope = Harness::offering(Harness::envelope(self::url('/small')));
        [$wire] = Harness::seal(self::$public, $envelope);
        for ($i = 0; $i < strlen($wire); $i += 3) {
            $bad = $wire;
            $bad[$i] = chr(ord($bad[$i]) ^ 0x04);
            [$type, $problem] = self::sealedExchange(self::$host, $envelope, $bad);
            $this->assertSame('HTTP 404', $problem, "byte $i flipped");
            $this->assertNotSame(CFP_SEALED_TYPE, $type, "byte $i flipped");
        }
        $cut = substr($wire, 0, strlen($wire) - 20);
        $this->assertSame('HTTP 404', self::sealedExchange(self::$host, $envelope, $cut)[1], 'the request cut short');
        $first = Harness::exchange(self::$host->port, Harness::post(CFP_SEALED_TYPE, $wire));
        $again = Harness::exchange(self::$host->port, Harness::post(CFP_SEALED_TYPE, $wire));
        $keys = cfp_sealed_keys(base64_decode(self::$secret), substr($wire, 0, 32));
        $this->assertStringStartsWith("200 ok\r\n", Harness::openSealedAes($keys[2], Harness::parse($first)[2])[1]);
        $this->assertStringStartsWith("403 refused\r\nrefused: replayed request",
                                      Harness::openSealedAes($keys[2], Harness::parse($again)[2])[1]);
    }

    public function testLargeAnswersLeaveInFullRecordsAndATrickleIsNotHeldBack(): void {
        $n = 6 << 20;
        foreach (['offered' => Harness::offering(Harness::envelope(self::url("/marked/$n"))),
                  'not offered' => Harness::envelope(self::url("/marked/$n"))] as $what => $envelope) {
            [$type, $problem, $content] = self::sealedExchange(self::$host, $envelope);
            $this->assertSame('', $problem, $what);
            $this->assertSame(Harness::markedBody($n), Harness::parseCfp(substr($content, strlen("200 ok\r\n")))[2], $what);
        }
        // Records of the AES answer: nearly all full, none above the bound.
        [, $problem, , $lengths] = self::sealedExchange(self::$host, Harness::offering(Harness::envelope(self::url("/marked/$n"))));
        $this->assertSame('', $problem);
        $this->assertLessThanOrEqual(intdiv($n, CFP_SEALED_RECORD_CONTENT) + 4, count($lengths), 'curl\'s 16 KiB pieces are gathered');
        $this->assertLessThanOrEqual(CFP_SEALED_MAX_RECORD, max($lengths));

        // 60 bytes, one a second: the first ones arrive record by record,
        // long before the last is sent.
        [$wire, , $aesKey] = Harness::seal(self::$public, Harness::offering(Harness::envelope(self::url('/drip'))));
        $s = stream_socket_client('tcp://127.0.0.1:' . self::$host->port, $errno, $error, 10);
        fwrite($s, Harness::post(CFP_SEALED_TYPE, $wire));
        stream_set_timeout($s, 1);
        $got = '';
        for ($started = microtime(true); microtime(true) - $started < 4.5 && !feof($s);) {
            $got .= (string)fread($s, 65536);
        }
        fclose($s);
        [$status, , $body] = Harness::parse($got);
        [$problem, $content, $lengths] = Harness::openSealedAes($aesKey, $body);
        $this->assertSame([200, 'cut short'], [$status, $problem]);
        $this->assertGreaterThanOrEqual(3, count($lengths), 'a dripping answer is not held until a record is full');
        $this->assertGreaterThanOrEqual(3, substr_count($content, "1\r\nd"), 'the dripped bytes so far');
    }
}
