<?php
// Who may use the diagnosis probes, which targets they may probe, and how
// often: the same limits as the proxy itself, so that the front end is no
// way around them.

require_once __DIR__ . '/auth.php';
require_once __DIR__ . '/config.php';

const MF_PRIVATE_CLIENTS = ['127.0.0.0/8', '::1/128', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16',
    '169.254.0.0/16', 'fc00::/7', 'fe80::/10'];
const MF_PROBES_PER_MINUTE = 10;

// Whether $ip lies in $range (an address, or an address and a prefix length).
function mf_ip_in(string $ip, string $range): bool
{
    [$net, $bits] = array_pad(explode('/', trim($range), 2), 2, null);
    $a = @inet_pton($ip);
    $b = @inet_pton($net);
    if ($a === false || $b === false || strlen($a) !== strlen($b)) {
        return false;
    }
    $bits = $bits === null ? 8 * strlen($a) : (ctype_digit($bits) ? (int)$bits : -1);
    if ($bits < 0 || $bits > 8 * strlen($a)) {
        return false;
    }
    $bytes = intdiv($bits, 8);
    if (substr($a, 0, $bytes) !== substr($b, 0, $bytes)) {
        return false;
    }
    $rest = $bits % 8;
    return $rest === 0 || ((ord($a[$bytes]) ^ ord($b[$bytes])) >> (8 - $rest)) === 0;
}

function mf_ip_in_any(string $ip, array $ranges): bool
{
    foreach ($ranges as $range) {
        if (mf_ip_in($ip, $range)) {
            return true;
        }
    }
    return false;
}

// The clients the proxy serves out of the box: loopback and the private
// ranges; anyone else only after the administrator's login.
function mf_probe_client_allowed(string $client): bool
{
    return mf_ip_in_any($client, MF_PRIVATE_CLIENTS) || mf_logged_in();
}

// Why the proxy would refuse this target address, or null: 0.0.0.0/8,
// 127.0.0.1, the rest of 127.0.0.0/8 outside loopbackTargets, and the
// machine's own addresses.
function mf_target_refusal(string $address, ?string $loopbackTargets, array $ownAddresses): ?string
{
    if (mf_ip_in($address, '0.0.0.0/8') || mf_ip_in($address, '127.0.0.1') || mf_ip_in($address, '::')) {
        return 'the proxy never connects to it';
    }
    if (mf_ip_in($address, '127.0.0.0/8') || mf_ip_in($address, '::1')) {
        $open = array_filter(explode(',', (string)$loopbackTargets), fn($r) => trim($r) !== '');
        return mf_ip_in_any($address, $open) ? null : 'it is a loopback address outside loopbackTargets';
    }
    return in_array($address, $ownAddresses, true) ? 'it is an address of this machine' : null;
}

function mf_own_addresses(): array
{
    $out = [];
    foreach ((function_exists('net_get_interfaces') ? net_get_interfaces() : false) ?: [] as $iface) {
        foreach ($iface['unicast'] ?? [] as $u) {
            if (isset($u['address'])) {
                $out[] = $u['address'];
            }
        }
    }
    return $out;
}

// Counts one probe of $client, unless it already made $limit in the last
// $window seconds. The counts live in $stateFile under its lock, so that
// parallel requests cannot slip past the limit.
function mf_probe_allowed(string $stateFile, string $client, ?int $now = null, int $limit = MF_PROBES_PER_MINUTE,
    int $window = 60): bool
{
    $now ??= time();
    $fh = @fopen($stateFile, 'c+');
    if ($fh === false || !flock($fh, LOCK_EX)) {
        return false;  // no state: no probes rather than unlimited ones
    }
    $state = json_decode((string)stream_get_contents($fh), true);
    $state = is_array($state) ? $state : [];
    foreach ($state as $who => $times) {
        $state[$who] = array_values(array_filter(is_array($times) ? $times : [], fn($t) => is_int($t) && $t > $now - $window));
        if (!$state[$who]) {
            unset($state[$who]);
        }
    }
    $allowed = count($state[$client] ?? []) < $limit;
    if ($allowed) {
        $state[$client][] = $now;
    }
    ftruncate($fh, 0);
    rewind($fh);
    fwrite($fh, json_encode($state));
    fflush($fh);
    flock($fh, LOCK_UN);
    fclose($fh);
    return $allowed;
}
