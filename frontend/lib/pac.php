<?php
// The proxy auto-config file: everything through this proxy except the
// local host, which the proxy refuses as a target.

require_once __DIR__ . '/daemon.php';

// A name or IPv4 address that can stand in the file as it is.
function mf_pac_plain_host(string $host): bool
{
    return $host !== '' && strlen($host) <= 253 && preg_match('/^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$/', $host);
}

// The host name browsers should use for the proxy: the one they used to
// reach this page when it is a plain name or address, else the address
// they reached, IPv6 in brackets.
function mf_pac_proxy_host(array $server): string
{
    $host = (string)($server['HTTP_HOST'] ?? '');
    if (preg_match('/^\[([^\]]+)\](:\d+)?$/', $host, $m)) {
        if (filter_var($m[1], FILTER_VALIDATE_IP, FILTER_FLAG_IPV6)) {
            return '[' . strtolower($m[1]) . ']';
        }
    } else {
        $host = preg_replace('/:\d+$/', '', $host);
        if (mf_pac_plain_host($host)) {
            return strtolower($host);
        }
    }
    // A dual-stack listener shows an IPv4 client's address mapped.
    $addr = preg_replace('/^::ffff:(?=\d+\.\d+\.\d+\.\d+$)/i', '', (string)($server['SERVER_ADDR'] ?? ''));
    if (filter_var($addr, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4)) {
        return $addr;
    }
    return filter_var($addr, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) ? '[' . strtolower($addr) . ']' : '127.0.0.1';
}

// The "pacProxies" setting: host:port entries separated by commas or
// blanks; [] for none. Null when an entry is not a host and port, so that
// nothing a browser would run can come from the file.
function mf_pac_proxy_list(?string $value): ?array
{
    $list = [];
    foreach (preg_split('/[\s,]+/', trim((string)$value), -1, PREG_SPLIT_NO_EMPTY) as $entry) {
        if (!preg_match('/^(.+):(\d{1,5})$/', $entry, $m) || (int)$m[2] < 1 || (int)$m[2] > 65535
            || !(mf_pac_plain_host($m[1]) || preg_match('/^\[[0-9A-Fa-f:.]+\]$/', $m[1]))) {
            return null;
        }
        $list[] = strtolower($m[1]) . ':' . (int)$m[2];
    }
    return count($list) <= 64 ? $list : null;
}

// $fallback: browsers go direct while no proxy answers. $proxies: spread the
// sites over these proxies by a hash of the host, so that each site is
// cached on one of them; the rest follow in turn, for the browser to try
// when that one is down.
function mf_pac_text(string $proxyHost, int $port, bool $fallback = false, array $proxies = []): string
{
    $head = "// Proxy auto-config for marrowfen: every request goes through the proxy\n"
        . "// except those for this machine itself, which the proxy refuses.\n"
        . "function FindProxyForURL(url, host) {\n"
        . "    host = host.toLowerCase();\n"
        . "    if (host == \"localhost\" || shExpMatch(host, \"*.localhost\") || host == \"::1\" || host == \"[::1]\")\n"
        . "        return \"DIRECT\";\n"
        . "    if (/^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$/.test(host))\n"
        . "        return \"DIRECT\";\n";
    $tail = $fallback ? '; DIRECT' : '';
    if (count($proxies) < 2) {
        $target = 'PROXY ' . ($proxies[0] ?? $proxyHost . ':' . $port) . $tail;
        return $head . "    return " . json_encode($target) . ";\n}\n";
    }
    $names = array_map(fn($p) => 'PROXY ' . $p, $proxies);
    return $head
        . "    var proxies = " . json_encode($names, JSON_UNESCAPED_SLASHES) . ";\n"
        . "    var h = 0;\n"
        . "    for (var i = 0; i < host.length; i++)\n"
        . "        h = (h * 31 + host.charCodeAt(i)) % 4294967296;\n"
        . "    var first = h % proxies.length;\n"
        . "    return proxies.slice(first).concat(proxies.slice(0, first)).join(\"; \")"
        . ($tail === '' ? '' : ' + ' . json_encode($tail)) . ";\n"
        . "}\n";
}
