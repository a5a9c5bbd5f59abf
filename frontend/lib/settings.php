<?php
// The settings form: what each setting means, its default and its bounds,
// and the checks made before the file is written.

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/pac.php';

// The proxy's own bounds: workers, entries of an address list, the largest number it reads.
const MF_MAX_WORKERS = 64;
const MF_MAX_LIST_ADDRESSES = 32;
const MF_MAX_INT = 2147483647;

const MF_SETTING_INFO = [
    'port' => ['Proxy port', 'port', 'TCP port the proxy listens on for browsers (HTTP, CONNECT and SOCKS). A '
        . 'change takes effect at the next start.', 1, 65535],
    'listenAddress' => ['Listen address', 'address', 'The one address the proxy port listens on, IPv4 or IPv6, such '
        . 'as 192.168.1.1 or ::1 (an IPv6 address takes IPv6 clients only). Empty: every address of both. A change '
        . 'takes effect at the next start.'],
    'proxyProtocolFrom' => ['PROXY header senders', 'ranges', 'Balancers whose connections to the proxy port begin '
        . 'with a PROXY header that names the client\'s address: addresses and ranges, IPv4 or IPv6, '
        . 'comma-separated, at most ' . MF_MAX_LIST_ADDRESSES . ', such as 192.168.1.10, 10.0.0.0/24, fd00::/8. '
        . 'A connection from them without the header is closed. Empty: none.'],
    'workers' => ['Worker processes', 'workers', 'Processes that serve the clients, each on a core of its own: a '
        . 'number from 1 to ' . MF_MAX_WORKERS . ', or auto for one per core (at most ' . MF_MAX_WORKERS . '). Read at '
        . 'start only: a change takes effect at the next start.'],
    'ourUrl' => ['Front end address', 'url', 'Base address of this front end, used by the proxy\'s message pages '
        . 'for their style sheet, pictures and diagnosis links. Browsers must be able to reach it: give an '
        . 'address of this machine on the LAN, not 127.0.0.1, when other machines use the proxy.'],
    'timeOutSeconds' => ['Connect time-out', 'int', 'Seconds an origin server may take to send its first byte.', 5,
        86400],
    'dataTimeOutSeconds' => ['Data time-out', 'int', 'Seconds an origin server may stay silent once it has sent '
        . 'data.', 5, 86400],
    'idleTimeOutSeconds' => ['Idle time-out', 'int', 'Seconds a keep-alive client may sit between requests, one that has sent '
        . 'nothing since it connected, or one that stopped in the middle of a request head, before the proxy '
        . 'closes it. 0: no limit.', 0, 86400],
    'maxConnectionsPerAddress' => ['Connections per address', 'int', 'Client connections that one address may hold '
        . 'open; one more is closed at once. PROXY header senders are not counted. 0: no limit.', 0, MF_MAX_INT],
    'maxCacheMegs' => ['Cache size', 'int', 'Size limit of the disk cache in megabytes; the cleaner removes the '
        . 'oldest files above it.', 1, 2000000000],
    'memoryCacheMegs' => ['Memory cache size', 'int', 'Megabytes of memory for copies of the disk cache that are '
        . 'served often; a hit on one reads no file. The least recently used go first. 0 switches the memory '
        . 'cache off.', 0, 2147483647],
    'memoryCacheMaxKB' => ['Memory cache body limit', 'int', 'Largest body, in kilobytes (thousands of bytes), '
        . 'that the memory cache holds; larger ones are served from their files only.', 0, 1000],
    'maxLogFileSize' => ['Access log size', 'int', 'The access log is rotated when it grows beyond this many bytes. '
        . '0 switches the access log off.', 0, 2147483647],
    'maxLogRotate' => ['Rotated access logs', 'int', 'Number of old access logs kept (access.log.0 is the newest). '
        . '0 switches the access log off.', 0, 1000],
    'pid_file' => ['Pid file', 'file', 'File in the cache directory that receives the process id. Empty: none.'],
    'userAuthCmd' => ['Login command', 'text', 'Login command kept for reference; every User Auth rule carries '
        . 'its own command. Empty: the built-in default.'],
    'maxLoginCommands' => ['Login commands at once', 'int', 'Login commands of User Auth rules that may run at the '
        . 'same time, half of them (at least one) for one client address; further logins wait their turn.', 1,
        MF_MAX_INT],
    'socksBind' => ['SOCKS BIND', 'bool', 'SOCKS clients may ask for a listener that takes one connection from the '
        . 'address they name (BIND, as active FTP uses): it opens a port of this machine. Off: such requests are '
        . 'refused.'],
    'anonProxy' => ['Peer network', 'bool', 'Join the anonymous peer network: Anon rules and SOCKS connects are '
        . 'relayed through other members.'],
    'anonPort' => ['Peer port', 'port0', 'TLS port for the peer network and the SOCKS relay; needed when the '
        . 'peer network is on.', 0, 65535],
    'anonProxyHomeBase' => ['Home base', 'url', 'Base address of the home base that lists the members of the peer '
        . 'network, such as https://home.example.net/anon'],
    'anonProxyTimeout' => ['Peer time-out', 'int', 'Seconds a peer may take to send its first byte.', 5, 86400],
    'anonProxyMaxFails' => ['Peer failures', 'int', 'Failures after which a peer is no longer chosen.', 1, 1000000],
    'anonProxyFailAbort' => ['Refuse without peers', 'bool', 'When no peer can be used, refuse a request that an '
        . 'Anon rule selected, instead of sending it directly.'],
    'anonProxyBlockIntranet' => ['Block intranet', 'bool', 'In peer-network mode, refuse targets with private '
        . 'addresses.'],
    'loopbackTargets' => ['Loopback targets', 'loopback', 'Loopback addresses and ranges that requests may reach, '
        . 'comma-separated, at most ' . MF_MAX_LIST_ADDRESSES . ', within 127.0.0.0/8, and ::1, such as 127.0.0.2, '
        . '127.0.1.0/24, ::1. 127.0.0.1 and the proxy\'s own port stay refused. Empty: none.'],
    'pacFallbackDirect' => ['Fall back to DIRECT when the proxy is down', 'bool', 'The auto-config file (proxy.pac) '
        . 'lets browsers go straight to the sites while the proxy does not answer. Off: they then reach nothing, '
        . 'so no request leaves outside the proxy and its peer network.'],
    'pacProxies' => ['PAC proxies', 'proxies', 'Proxies that the auto-config file spreads the sites over, by a hash '
        . 'of the host name, such as 192.168.1.2:8080, 192.168.1.3:8080: each site is then cached on one of them, '
        . 'and a browser skips one that is down. Empty: this proxy alone.'],
];

// An address, or with $prefix a range such as 10.0.0.0/24 or fd00::/8, as
// the proxy reads one in a setting (no dotted mask, no brackets, no bits set
// below the prefix): [the 16 bytes of the IPv6 form (IPv4 as
// ::ffff:a.b.c.d), prefix length of that form], or null.
function mf_address_range(string $text, bool $prefix = true): ?array
{
    [$address, $length] = array_pad(explode('/', $text, $prefix ? 2 : 1), 2, null);
    $packed = str_contains($address, "\0") ? false : @inet_pton($address);
    if ($packed === false) {
        return null;
    }
    $width = strlen($packed) * 8;
    if (strlen($packed) === 4) {
        $packed = str_repeat("\0", 10) . "\xff\xff" . $packed;
    }
    if ($length !== null && (!preg_match('/^\d+$/', $length) || (int)$length > $width)) {
        return null;
    }
    $bits = ($length === null ? $width : (int)$length) + 128 - $width;
    for ($i = intdiv($bits, 8); $i < 16; $i++) {
        $hostBits = $i === intdiv($bits, 8) ? 0xff >> ($bits % 8) : 0xff;
        if (ord($packed[$i]) & $hostBits) {
            return null;
        }
    }
    return [$packed, $bits];
}

// Why the proxy would leave out an entry of a comma-separated list of
// addresses and ranges, or null. $loopback: only 127.0.0.0/8 and ::1 count.
function mf_address_list_problem(string $value, bool $loopback): ?string
{
    $count = 0;
    foreach (explode(',', $value) as $entry) {
        $entry = rtrim(ltrim($entry, " \t"), " \t\r");
        if ($entry === '') {
            continue;
        }
        $range = mf_address_range($entry);
        if ($loopback && $range !== null) {
            [$packed, $bits] = $range;
            $fits = $packed === str_repeat("\0", 15) . "\1" ? $bits === 128
                : substr($packed, 0, 13) === str_repeat("\0", 10) . "\xff\xff\x7f" && $bits >= 104;
            $range = $fits ? $range : null;
        }
        if ($range === null) {
            return 'has an entry that is not ' . ($loopback ? 'an address or range within 127.0.0.0/8, or ::1'
                : 'an address or range such as 10.0.0.0/24 or fd00::/8') . ': ' . $entry;
        }
        if (++$count > MF_MAX_LIST_ADDRESSES) {
            return 'has more than ' . MF_MAX_LIST_ADDRESSES . ' entries';
        }
    }
    return null;
}

// Checks the posted values; returns [settings to write, errors by key].
function mf_settings_from_form(array $posted): array
{
    $settings = [];
    $errors = [];
    foreach (MF_SETTING_INFO as $key => $info) {
        [$label, $kind] = $info;
        $raw = $posted[$key] ?? '';
        if (!is_string($raw)) {
            $errors[$key] = 'is not text';
            continue;
        }
        $value = trim($raw);
        switch ($kind) {
            case 'bool':
                $settings[$key] = $value === '1' ? '1' : '0';
                break;
            case 'int':
            case 'port':
            case 'port0':
                [$min, $max] = [$info[3], $info[4]];
                if ($value === '') {
                    $value = MF_SETTINGS[$key][1];
                }
                if (!preg_match('/^\d{1,10}$/', $value) || (int)$value < $min || (int)$value > $max) {
                    $errors[$key] = "must be a whole number from $min to $max";
                }
                $settings[$key] = (string)(int)$value;
                break;
            case 'workers':
                if ($value === '') {
                    $value = MF_SETTINGS[$key][1];
                }
                // Exactly the word the proxy takes, or a count within its bound.
                if ($value !== 'auto' && (!preg_match('/^\d{1,10}$/', $value) || (int)$value < 1
                        || (int)$value > MF_MAX_WORKERS)) {
                    $errors[$key] = 'must be a whole number from 1 to ' . MF_MAX_WORKERS . ', or auto';
                }
                $settings[$key] = $value === 'auto' ? $value : (string)(int)$value;
                break;
            case 'url':
                if ($value === '') {
                    $settings[$key] = null;
                    break;
                }
                $scheme = strtolower((string)parse_url($value, PHP_URL_SCHEME));
                if (!filter_var($value, FILTER_VALIDATE_URL) || !in_array($scheme, ['http', 'https'], true)
                    || preg_match('/[\s"\'<>]/', $value)) {
                    $errors[$key] = 'must be an http:// or https:// address';
                }
                // A base address must end in a slash, or its last part is dropped.
                if ($key === 'ourUrl' && !str_ends_with($value, '/') && parse_url($value, PHP_URL_QUERY) === null) {
                    $value .= '/';
                }
                $settings[$key] = $value;
                break;
            case 'address':
                $settings[$key] = $value === '' ? null : $value;
                if ($value !== '' && mf_address_range($value, false) === null) {
                    $errors[$key] = 'must be one IPv4 or IPv6 address, such as 192.168.1.1 or ::1';
                }
                break;
            case 'ranges':
            case 'loopback':
                $settings[$key] = $value === '' ? null : $value;
                if (($why = mf_address_list_problem($value, $kind === 'loopback')) !== null) {
                    $errors[$key] = $why;
                }
                break;
            case 'proxies':
                $settings[$key] = $value === '' ? null : $value;
                if (mf_pac_proxy_list($value) === null) {
                    $errors[$key] = 'must be host:port entries separated by commas';
                }
                break;
            case 'file':
                if ($value === '') {
                    $settings[$key] = null;
                } elseif (!preg_match('/^[A-Za-z0-9._-]+$/', $value) || $value === '.' || $value === '..') {
                    $errors[$key] = 'must be a plain file name (letters, digits, dot, hyphen, underscore)';
                } else {
                    $settings[$key] = $value;
                }
                break;
            default:
                $settings[$key] = $value === '' ? null : $value;
                if ($value !== '' && ($why = mf_config_value_problem($value)) !== null) {
                    $errors[$key] = $why;
                }
        }
    }
    if (($settings['anonProxy'] ?? '0') === '1') {
        if (($settings['anonPort'] ?? '0') === '0') {
            $errors['anonPort'] = 'must be set when the peer network is on';
        } elseif (($settings['anonPort'] ?? '') === ($settings['port'] ?? '')) {
            $errors['anonPort'] = 'must differ from the proxy port';
        }
        if (($settings['anonProxyHomeBase'] ?? null) === null) {
            $errors['anonProxyHomeBase'] = 'must be set when the peer network is on';
        }
    }
    return [$settings, $errors];
}

// The settings of a parsed file in the form's order, for writing back a
// file whose settings this form did not change.
function mf_settings_of(array $config): array
{
    $out = [];
    foreach (array_keys(MF_SETTING_INFO) as $key) {
        $out[$key] = $config['settings'][$key] ?? null;
    }
    return $out;
}
