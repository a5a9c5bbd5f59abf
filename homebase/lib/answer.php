<?php
// The bytes a member reads back from its registration, and the checks on
// what it sends.

declare(strict_types=1);

// One 16-byte entry: address and port in network order, failure count 0,
// an unused byte, the key and the registration time big-endian.
function encodePeerEntry(string $addr, int $port, int $key, int $time): string
{
    return inet_pton($addr) . pack('nCCNN', $port, 0, 0, $key, $time);
}

// The length of the header block, the block (home-base time, the caller's
// address as seen, the number of entries that follow, which members do not
// read), then the entries in the order given: oldest registration first.
function encodeAnswer(int $now, string $callerAddr, array $members): string
{
    $header = pack('N', $now) . inet_pton($callerAddr) . pack('N', count($members));
    $entries = '';
    foreach ($members as $m) {
        $entries .= encodePeerEntry($m['addr'], $m['port'], $m['key'], $m['registered']);
    }
    return pack('N', strlen($header)) . $header . $entries;
}

// The caller's IPv4 address in dotted form, or null: entries hold IPv4 only.
function callerIpv4(string $remote): ?string
{
    if (str_starts_with(strtolower($remote), '::ffff:')) {
        $remote = substr($remote, 7);
    }
    return filter_var($remote, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) !== false ? $remote : null;
}

// ['port' => int, 'key' => int] from the query, or the reason it is refused.
function parseRegistration(array $query): array|string
{
    $port = $query['port'] ?? null;
    $key = $query['key'] ?? null;
    if (!is_string($port) || !is_string($key)) {
        return 'port and key are required';
    }
    if (preg_match('/\A[0-9]{1,5}\z/', $port) !== 1 || (int)$port < 1 || (int)$port > 65535) {
        return 'port must be a number from 1 to 65535';
    }
    if (preg_match('/\A[0-9a-fA-F]{8}\z/', $key) !== 1) {
        return 'key must be eight hexadecimal digits';
    }
    return ['port' => (int)$port, 'key' => (int)hexdec($key)];
}
