<?php
// The proxy auto-config file: everything through this proxy except the
// local host, which the proxy refuses as a target.

require_once __DIR__ . '/daemon.php';

// The host name browsers should use for the proxy: the one they used to
// reach this page, when it is a plain name or address.
function mf_pac_proxy_host(array $server): string
{
    $host = (string)($server['HTTP_HOST'] ?? '');
    if (preg_match('/^\[([0-9a-fA-F:.]+)\](:\d+)?$/', $host, $m)) {
        return '[' . $m[1] . ']';
    }
    $host = preg_replace('/:\d+$/', '', $host);
    if ($host !== '' && strlen($host) <= 253 && preg_match('/^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$/', $host)) {
        return strtolower($host);
    }
    $addr = (string)($server['SERVER_ADDR'] ?? '');
    return filter_var($addr, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) ? $addr : '127.0.0.1';
}

// $fallback: browsers go direct while the proxy does not answer.
function mf_pac_text(string $proxyHost, int $port, bool $fallback = false): string
{
    $target = 'PROXY ' . $proxyHost . ':' . $port . ($fallback ? '; DIRECT' : '');
    return "// Proxy auto-config for marrowfen: every request goes through the proxy\n"
        . "// except those for this machine itself, which the proxy refuses.\n"
        . "function FindProxyForURL(url, host) {\n"
        . "    host = host.toLowerCase();\n"
        . "    if (host == \"localhost\" || shExpMatch(host, \"*.localhost\") || host == \"::1\" || host == \"[::1]\")\n"
        . "        return \"DIRECT\";\n"
        . "    if (/^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$/.test(host))\n"
        . "        return \"DIRECT\";\n"
        . "    return " . json_encode($target) . ";\n"
        . "}\n";
}
