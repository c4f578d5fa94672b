<?php
// The trust store for HTTPS targets (fetchserver/index.php, cfp_set_trust):
// a hashed CA folder and one certificate of it as curl's CA file, that
// certificate's name remembered in the temporary folder so that the CA
// folder is not listed for every request. What the remembered name says
// must never add a CA; targets are checked as before, on nginx + PHP-FPM.
require_once __DIR__ . '/Harness.php';

final class TrustStoreTest extends ChannelTestCase {
    private static $pki;

    public static function setUpBeforeClass(): void {
        parent::setUpBeforeClass();
        $dir = self::$pki = Harness::tempDir('cfp-trust-');
        // Two CAs: "trusted" goes into the hashed folder, "rogue" does not.
        foreach (['trusted', 'rogue'] as $ca) Harness::localhostPki($dir, $ca);
        mkdir("$dir/hashed");
        copy("$dir/trusted-ca.crt", "$dir/hashed/trusted.pem");
        Harness::run("openssl rehash $dir/hashed");
        file_put_contents("$dir/small", 'hello');
    }

    // What cfp_trust_store gives with the hashed folder, in a PHP of its own
    // whose temporary folder holds $memo (or nothing) as the remembered name.
    private static function trustStore(?string $memo): array {
        $tmp = Harness::tempDir('cfp-trust-tmp-');
        $folder = self::$pki . '/hashed';
        if ($memo !== null) {
            file_put_contents($tmp . '/corvalen-fetch-ca-' . substr(hash('sha256', "cfp-ca-folder\0" . $folder), 0, 16), $memo);
        }
        $script = 'require ' . var_export(FETCHSERVER_ROOT . '/fetchserver/index.php', true) . ';' .
                  'echo json_encode(cfp_trust_store(["ca_file" => "", "ca_path" => ' . var_export($folder, true) . ']));';
        return json_decode((string)shell_exec('php -d sys_temp_dir=' . escapeshellarg($tmp) . ' -r ' . escapeshellarg($script)), true);
    }

    public function testTheRememberedNameNeverAddsACa(): void {
        $folder = self::$pki . '/hashed';
        $hashed = basename(glob("$folder/*.0")[0]);
        copy(self::$pki . '/rogue-ca.crt', self::$pki . '/rogue.0');
        $cases = [
            'nothing remembered' => null,
            'the folder\'s own' => $hashed,
            'outside the folder' => '../rogue.0',
            'an absolute path' => self::$pki . '/rogue.0',
            'not a hashed name' => 'trusted.pem',
            'a name no longer there' => '0badcafe.0',
            'a name and more' => "$hashed\n../rogue.0",
        ];
        foreach ($cases as $name => $memo) {
            $this->assertSame(["$folder/$hashed", $folder], self::trustStore($memo), $name);
        }
    }

    // Both targets answer "hello" on /small; only the one whose CA is in the
    // folder is fetched, the first time (the folder listed) and after (the
    // name remembered), on an open and on a sealed channel.
    public function testHttpsTargetsAreCheckedAgainstTheFolderOnFpm(): void {
        $dir = self::$pki;
        $ports = [];
        foreach (['trusted', 'rogue'] as $ca) {
            $ports[$ca] = Harness::freePort();
            Harness::spawn(['sh', '-c', 'cd ' . escapeshellarg($dir) . ' && exec openssl s_server -quiet -accept 127.0.0.1:' .
                            $ports[$ca] . " -cert $ca.crt -key $ca.key -WWW"], null, true);
            Harness::waitForPort($ports[$ca]);
        }
        $env = ['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*', 'CORVALEN_FETCH_CAPATH' => "$dir/hashed"];
        $open = Harness::fpmHost($env);
        $sealed = Harness::fpmHost($env + ['CORVALEN_FETCH_KEY' => self::$secret]);
        for ($round = 0; $round < 2; $round++) {
            foreach (['trusted' => true, 'rogue' => false] as $ca => $fetched) {
                $envelope = Harness::envelope('https://localhost:' . $ports[$ca] . '/small');
                [$http, , $answer] = Harness::parse(Harness::exchange($open->port, Harness::post(CFP_CONTENT_TYPE, $envelope)));
                if ($fetched) {
                    $this->checkAnswer($answer, "open, $ca, round $round");
                } else {
                    $this->assertSame(502, $http, "open, $ca, round $round");
                    $this->assertStringStartsWith('error: ', $answer);
                }
                [$wire, $key] = Harness::seal(self::$public, $envelope);
                [, , $body] = Harness::parse(Harness::exchange($sealed->port, Harness::post(CFP_SEALED_TYPE, $wire)));
                [$problem, $answer] = Harness::openSealed($key, $body);
                $this->assertSame('', $problem);
                if ($fetched) {
                    $this->checkAnswer($answer, "sealed, $ca, round $round");
                } else {
                    $this->assertStringStartsWith("502 error\r\nerror: ", $answer, "sealed, $ca, round $round");
                }
            }
        }
        $this->assertCount(1, glob($open->run . '/tmp/corvalen-fetch-ca-*'), 'the name is remembered');
    }

    private function checkAnswer(string $answer, string $case): void {
        // "CFP/1 200 ok" on an open channel, "200 ok" inside a seal.
        [$status, , $body] = Harness::parseCfp($answer);
        $this->assertSame(['200 ok', 'hello'], [preg_replace('/^CFP\/1 /', '', $status), $body], $case);
    }
}
