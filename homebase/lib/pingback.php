<?php
// Proves that a member answers at the address and port it registered: a TLS
// connection to its peer port and the internal command /pinganon/ with the
// registered key. Members present a certificate they made themselves at
// start, so it is not verified; the key is the proof.

declare(strict_types=1);

// true, or the reason the member did not answer. Bounded by $seconds in
// total, a handshake that never ends included.
function pingMember(string $addr, int $port, int $key, float $seconds): bool|string
{
    $deadline = microtime(true) + $seconds;
    $context = stream_context_create(['ssl' => [
        'verify_peer' => false,
        'verify_peer_name' => false,
        'allow_self_signed' => true,
        'SNI_enabled' => false,
    ]]);
    $errno = 0;
    $errstr = '';
    $stream = @stream_socket_client("tcp://$addr:$port", $errno, $errstr, $seconds, STREAM_CLIENT_CONNECT, $context);
    if ($stream === false) {
        return "cannot connect: $errstr";
    }
    try {
        stream_set_blocking($stream, false);
        for (;;) {
            $done = @stream_socket_enable_crypto($stream, true, STREAM_CRYPTO_METHOD_TLS_CLIENT);
            if ($done === true) {
                break;
            }
            if ($done === false) {
                return 'TLS handshake failed';
            }
            if (!waitReadable($stream, $deadline)) {
                return 'TLS handshake timed out';
            }
        }
        $request = sprintf("GET http://marrowfen/pinganon/%08x HTTP/1.0\r\n\r\n", $key);
        while ($request !== '') {
            $sent = @fwrite($stream, $request);
            if ($sent === false) {
                return 'cannot send the ping';
            }
            $request = (string)substr($request, $sent);
            if ($request !== '' && microtime(true) >= $deadline) {
                return 'ping timed out';
            }
        }
        $answer = '';
        while (!feof($stream) && strlen($answer) < 4096) {
            $chunk = @fread($stream, 4096);
            if ($chunk === false) {
                break;
            }
            if ($chunk !== '') {
                $answer .= $chunk;
                continue;
            }
            if (!waitReadable($stream, $deadline)) {
                return 'ping timed out';
            }
        }
        return pingAnswered($answer) ? true : 'member refused the key';
    } finally {
        fclose($stream);
    }
}

// A 200 status line and the body "pinged": the member holds the key.
function pingAnswered(string $answer): bool
{
    $head = preg_split('/\r?\n\r?\n/', $answer, 2);
    if (count($head) !== 2) {
        return false;
    }
    $status = strtok($head[0], "\r\n");
    return preg_match('#\AHTTP/1\.[01] 200 #', (string)$status) === 1 && trim($head[1]) === 'pinged';
}

function waitReadable($stream, float $deadline): bool
{
    $left = $deadline - microtime(true);
    if ($left <= 0) {
        return false;
    }
    $read = [$stream];
    $write = null;
    $except = null;
    // Short slices: a TLS layer may hold bytes that select does not see.
    $slice = min($left, 0.05);
    @stream_select($read, $write, $except, 0, (int)($slice * 1e6));
    return true;
}
