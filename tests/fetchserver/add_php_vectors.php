<?php
// Appends the PHP half of tests/proxy/seal/sealed_vectors.txt (run once by hand,
// after make_seal_vectors wrote the C++ half):
//   php tests/fetchserver/add_php_vectors.php tests/proxy/seal/sealed_vectors.txt
require_once 'PHPUnit/Autoload.php';  // Debian's phpunit, on PHP's include path
require __DIR__ . '/Harness.php';
require __DIR__ . '/SealingTest.php';

$path = $argv[1] ?? (FETCHSERVER_ROOT . '/tests/proxy/seal/sealed_vectors.txt');
$v = SealingTest::readVectors($path);
$plain = $v['request_plain'];
$request = SealingTest::sealRequest($v['channel_public'], $v['ephemeral_secret'], [substr($plain, 0, 40), substr($plain, 40)]);
// As the sealed writer writes it: one record per write, an empty final record.
[$state, $answer] = sodium_crypto_secretstream_xchacha20poly1305_init_push($v['answer_key']);
$answer .= cfp_sealed_record($state, substr($v['answer_plain'], 0, 28), false) .
           cfp_sealed_record($state, substr($v['answer_plain'], 28), false) . cfp_sealed_record($state, '', true);
// The same answer in AES-256-GCM, the record counter as its nonce.
$aes = cfp_sealed_aes_record($v['answer_aes_key'], 0, substr($v['answer_plain'], 0, 28), false) .
       cfp_sealed_aes_record($v['answer_aes_key'], 1, substr($v['answer_plain'], 28), false) .
       cfp_sealed_aes_record($v['answer_aes_key'], 2, '', true);
file_put_contents($path, 'request_sealed_by_php: ' . bin2hex($request) . "\n" .
                         'answer_sealed_by_php: ' . bin2hex($answer) . "\n" .
                         'answer_aes_sealed_by_php: ' . bin2hex($aes) . "\n", FILE_APPEND);
