<?php
// The protocol constants the fetch server shares with the local proxy are
// named once on each side: CFP_* in fetchserver/index.php and the constants
// of package/proxy/fetch/fetch_protocol.h. Both files are read here and compared,
// so that changing one side alone fails.

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/Harness.php';

final class ProtocolConstantsTest extends TestCase {
    // The C++ name of each PHP constant.
    private const PAIRS = [
        'CFP_CONTENT_TYPE' => 'kEnvelopeContentType',
        'CFP_SEALED_TYPE' => 'kSealedContentType',
        'CFP_VERSION' => 'kEnvelopeVersion',
        'CFP_MARKER_FIELD' => 'kFetchMarkerField',
        'CFP_MAC_LENGTH' => 'kMacHexLength',
        'CFP_MAX_HEAD' => 'kMaxHead',
        'CFP_MAX_FIELDS' => 'kMaxHeaderFields',
        'CFP_SEALED_RECORD_CONTENT' => 'kSealedRecordContent',
        'CFP_SEAL_OFFER_FIELD' => 'kSealOfferField',
        'CFP_SEAL_AES_GCM' => 'kSealAesGcm',
        'CFP_SEALED_AES_TYPE' => 'kSealedAesContentType',
    ];

    // name => value of every "inline constexpr" in the header: strings as
    // written, numbers evaluated (decimal literals, shifts, * and -).
    private static function cppConstants(string $path): array {
        preg_match_all('/inline constexpr [\w:]+ (k\w+) = ("[^"]*"|[^;"]+);/', file_get_contents($path), $m, PREG_SET_ORDER);
        $out = [];
        foreach ($m as [, $name, $value]) {
            if (preg_match('/^"(.*)"$/', $value, $s)) {
                $out[$name] = $s[1];
            } elseif (preg_match('/^[0-9u()<>*\- ]+$/', $value)) {
                $out[$name] = eval('return ' . str_replace('u', '', $value) . ';');
            }
        }
        return $out;
    }

    // name => value of every top-level const of the script, as PHP reads it.
    private static function phpConstants(string $path): array {
        preg_match_all('/^const (CFP_\w+) = /m', file_get_contents($path), $m);
        $out = [];
        foreach ($m[1] as $name) $out[$name] = constant($name);
        return $out;
    }

    public function testBothSidesNameTheSameValues(): void {
        $cpp = self::cppConstants(FETCHSERVER_ROOT . '/package/proxy/fetch/fetch_protocol.h');
        $php = self::phpConstants(FETCHSERVER_ROOT . '/fetchserver/index.php');
        $this->assertCount(count(self::PAIRS), $cpp, 'every constant of the header has its PHP twin here');
        foreach (self::PAIRS as $phpName => $cppName) {
            $this->assertArrayHasKey($phpName, $php);
            $this->assertArrayHasKey($cppName, $cpp);
            $this->assertSame($php[$phpName], $cpp[$cppName], "$phpName and $cppName");
        }
    }

    public function testWhatFollowsFromThemAgrees(): void {
        // A full record pads to exactly its size class, and the largest
        // record a reader takes is that one sealed.
        $this->assertSame(CFP_SEALED_RECORD_CONTENT + 1, cfp_sealed_padded_size(CFP_SEALED_RECORD_CONTENT));
        $this->assertSame(cfp_sealed_padded_size(CFP_SEALED_RECORD_CONTENT) + SODIUM_CRYPTO_SECRETSTREAM_XCHACHA20POLY1305_ABYTES,
                          CFP_SEALED_MAX_RECORD);
        $this->assertSame(strlen(hash_hmac('sha256', '', 'key')), CFP_MAC_LENGTH);
    }

    public function testNoOtherSourceOfTheProxySpellsThemOut(): void {
        $files = new RecursiveIteratorIterator(new RecursiveDirectoryIterator(FETCHSERVER_ROOT . '/package/proxy'));
        foreach ($files as $file) {
            if (!preg_match('/\.(cpp|h)$/', $file->getFilename()) || $file->getFilename() === 'fetch_protocol.h') continue;
            $code = preg_replace('#//[^\n]*#', '', file_get_contents($file->getPathname()));  // comments may name them
            foreach ([CFP_CONTENT_TYPE, CFP_SEALED_TYPE, CFP_MARKER_FIELD, '"' . CFP_VERSION . '"'] as $literal) {
                $this->assertStringNotContainsStringIgnoringCase($literal, $code, $file->getPathname());
            }
        }
    }
}
