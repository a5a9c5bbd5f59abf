<?php
// One registration of a member: checks, ping-back, record, answer.

declare(strict_types=1);

require_once __DIR__ . '/settings.php';
require_once __DIR__ . '/answer.php';
require_once __DIR__ . '/store.php';
require_once __DIR__ . '/pingback.php';

// The whole reply, built before anything is sent:
// ['status' => int, 'type' => string, 'body' => string, 'log' => ?string].
// $ping(addr, port, key) answers true or the reason of its failure.
function handleRegistration(array $settings, array $query, string $remote, int $now, callable $ping): array
{
    $addr = callerIpv4($remote);
    if ($addr === null) {
        return refusal(400, 'IPv4 only', "registration from $remote refused: not an IPv4 address");
    }
    try {
        $db = openStore($settings);
    } catch (Throwable $e) {
        return refusal(503, 'database unavailable', "registration from $addr failed: " . storeError($e));
    }
    try {
        if (!admitAttempt($db, $addr, $now, $settings['rateLimit'])) {
            return refusal(429, 'too many registrations', "registration from $addr refused: more than "
                . $settings['rateLimit'] . ' a minute');
        }
        $wanted = parseRegistration($query);
        if (is_string($wanted)) {
            return refusal(400, $wanted, "registration from $addr refused: $wanted");
        }
        $port = $wanted['port'];
        $key = $wanted['key'];
        // A member that keeps its key at its address needs no new proof;
        // a new address, port or key does.
        $known = findMember($db, $addr, $port);
        $proven = $known !== null && $known['key'] === $key
            && $known['registered'] >= $now - HOMEBASE_FRESHNESS_SECONDS;
        if (!$proven) {
            $answered = $ping($addr, $port, $key);
            if ($answered !== true) {
                countOnce($db, 'pingFailures');
                return refusal(502, 'ping-back failed', "registration of $addr:$port refused: ping-back failed: $answered");
            }
        }
        $members = recordRegistration($db, $addr, $port, $key, $now, !$proven);
        return [
            'status' => 200,
            'type' => 'application/octet-stream',
            'body' => encodeAnswer($now, $addr, $members),
            'log' => null,
        ];
    } catch (Throwable $e) {
        return refusal(503, 'database unavailable', "registration from $addr failed: " . storeError($e));
    }
}

function refusal(int $status, string $text, string $log): array
{
    return ['status' => $status, 'type' => 'text/plain; charset=utf-8', 'body' => $text . "\n", 'log' => $log];
}

// Sends a reply built by handleRegistration or the status page.
function sendReply(array $reply): void
{
    if ($reply['log'] !== null) {
        homebaseLog($reply['log']);
    }
    http_response_code($reply['status']);
    header('Content-Type: ' . $reply['type']);
    header('Content-Length: ' . strlen($reply['body']));
    header('Cache-Control: no-store');
    echo $reply['body'];
}
