<?php
// The proxy's access log: one tab-separated line per exchange,
//   stamp(hex)  cache word  [proxy:]client:port  user  bytes[incomplete]  seconds.ms
//   status  method  destination  url

require_once __DIR__ . '/site.php';

const MF_ACCESS_FIELDS = ['time', 'cache', 'client', 'user', 'bytes', 'duration', 'status', 'method', 'host', 'url'];

// One line as a record, or null when it is not an access-log line.
function mf_parse_access_line(string $line): ?array
{
    $line = rtrim($line, "\r\n");
    $f = explode("\t", $line);
    if (count($f) < 10 || !preg_match('/^[0-9a-f]{1,8}$/', $f[0])) {
        return null;
    }
    if (count($f) > 10) {
        // A tab can only come from the URL, the last field.
        $f = array_merge(array_slice($f, 0, 9), [implode("\t", array_slice($f, 9))]);
    }
    $fromPeer = str_starts_with($f[2], 'proxy:');
    $client = $fromPeer ? substr($f[2], 6) : $f[2];
    [$clientAddr, $clientPort] = mf_split_address($client);
    $viaPeer = str_starts_with($f[8], 'proxy:');
    if (!preg_match('/^(-?\d+)(incomplete)?$/', $f[4], $bytes)) {
        return null;
    }
    // The URL's host, for filtering; the destination field is an address.
    $urlHost = parse_url($f[9], PHP_URL_HOST);
    if (!is_string($urlHost)) {
        // CONNECT and SOCKS give host:port.
        $urlHost = preg_replace('/:\d+$/', '', $f[9]);
    }
    return [
        'time' => hexdec($f[0]),
        'cache' => $f[1],
        'fromPeer' => $fromPeer,
        'client' => $clientAddr,
        'clientPort' => $clientPort,
        'user' => $f[3],
        'bytes' => (int)$bytes[1],
        'incomplete' => isset($bytes[2]),
        'duration' => (float)$f[5],
        'status' => (int)$f[6],
        'method' => $f[7],
        'viaPeer' => $viaPeer,
        'destination' => $viaPeer ? substr($f[8], 6) : $f[8],
        'host' => strtolower($urlHost),
        'url' => $f[9],
    ];
}

// access.log then its rotated copies, newest first.
function mf_access_log_files(string $cacheDir): array
{
    $files = [];
    if (is_file("$cacheDir/access.log")) {
        $files[] = "$cacheDir/access.log";
    }
    // Numbered copies fill up from .0; a gap is possible after a failed rename.
    for ($i = 0; $i <= 1000; $i++) {
        if (is_file("$cacheDir/access.log.$i")) {
            $files[] = "$cacheDir/access.log.$i";
        }
    }
    return $files;
}

// Lines of one file, newest first, that pass the filters, as a page:
// [records, total matching]. Filters: client (exact or prefix), host
// (ends with), status (exact).
function mf_access_log_page(string $file, array $filters, int $offset, int $limit): array
{
    $lines = @file($file, FILE_IGNORE_NEW_LINES) ?: [];
    $client = trim((string)($filters['client'] ?? ''));
    $host = strtolower(trim((string)($filters['host'] ?? '')));
    $status = trim((string)($filters['status'] ?? ''));
    $matching = [];
    for ($i = count($lines) - 1; $i >= 0; $i--) {
        $r = mf_parse_access_line($lines[$i]);
        if ($r === null) {
            continue;
        }
        if ($client !== '' && $r['client'] !== $client && !str_starts_with($r['client'], rtrim($client, '.') . '.')) {
            continue;
        }
        if ($host !== '' && $r['host'] !== $host && !str_ends_with($r['host'], '.' . ltrim($host, '.'))) {
            continue;
        }
        if ($status !== '' && (string)$r['status'] !== $status) {
            continue;
        }
        $matching[] = $r;
    }
    return [array_slice($matching, $offset, $limit), count($matching)];
}
