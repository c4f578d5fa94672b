<?php
// Many sealed requests at once on nginx + PHP-FPM with the suite's
// configuration (tests/servers/nginx), as a proxy sends them when a page
// opens: 250 connections opened first, then every request written, then
// every answer read. Each request holds two of nginx's connections (the
// proxy's and the one to PHP-FPM) while it waits for a worker; when nginx
// runs short, it closes connections whose request it has not read yet, and
// those requests get no answer at all.
require_once __DIR__ . '/Harness.php';

final class BurstTest extends ChannelTestCase {
    const REQUESTS = 250;

    public function testEverySimultaneousSealedRequestIsAnswered(): void {
        $host = Harness::fpmHost(['CORVALEN_FETCH_ALLOW_PRIVATE' => '1', 'CORVALEN_FETCH_PORTS' => '*',
                                  'CORVALEN_FETCH_KEY' => self::$secret], [], 16);
        $url = 'http://127.0.0.1:' . self::$target . '/small';
        $sockets = [];
        $keys = [];
        $requests = [];
        for ($i = 0; $i < self::REQUESTS; $i++) {
            [$wire, $keys[$i]] = Harness::seal(self::$public, Harness::envelope($url));
            $requests[$i] = Harness::post(CFP_SEALED_TYPE, $wire);
            $sockets[$i] = stream_socket_client('tcp://127.0.0.1:' . $host->port, $errno, $error, 10);
            $this->assertNotFalse($sockets[$i], $error);
        }
        foreach ($sockets as $i => $s) fwrite($s, $requests[$i]);
        $outcomes = [];
        foreach ($sockets as $i => $s) {
            stream_set_timeout($s, 60);
            [$status, , $body] = Harness::parse((string)stream_get_contents($s));
            fclose($s);
            [$problem, $answer] = $status === 200 ? Harness::openSealed($keys[$i], $body) : ['no answer', ''];
            $outcome = $problem !== '' ? "HTTP $status: $problem" : implode(' ', Harness::parseCfp($answer)[0] === '200 ok'
                ? ['200 ok', Harness::parseCfp($answer)[2]] : [substr($answer, 0, 60)]);
            $outcomes[$outcome] = ($outcomes[$outcome] ?? 0) + 1;
        }
        $this->assertSame(['200 ok hello' => self::REQUESTS], $outcomes);
        $this->assertStringNotContainsString('worker_connections are not enough',
                                             (string)@file_get_contents($host->run . '/nginx-error.log'));
    }
}
