<?php
// Name lookup from the proxy's host, for the "Diagnose DNS" link of the
// proxy's message pages.
require_once __DIR__ . '/lib/page.php';

$host = $_GET['host'] ?? '';
$host = is_string($host) ? trim($host) : '';

mf_page_start('Diagnose DNS');
echo '<form method="get" action="diagdns.php"><label>Host name <input type="text" name="host" class="wide" value="',
    h($host), '"></label> <button type="submit">Look up</button></form>';

if ($host !== '') {
    echo '<div id="result">';
    if (strlen($host) > 253 || !preg_match('/^[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_.])?$/', $host)) {
        echo '<p class="error" id="outcome" data-outcome="invalid"><b>', h($host),
            '</b> is not a valid host name: only letters, digits, dots, hyphens and underscores.</p>';
    } elseif (filter_var($host, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4)) {
        echo '<p class="ok" id="outcome" data-outcome="address"><b>', h($host),
            '</b> is already an address: no lookup is needed.</p>';
    } else {
        $start = hrtime(true);
        $addresses = gethostbynamel($host);
        $ms = (int)((hrtime(true) - $start) / 1e6);
        if ($addresses === false || $addresses === []) {
            echo '<p class="error" id="outcome" data-outcome="failed">The name <b>', h($host),
                '</b> could not be found from the proxy\'s host (', $ms,
                ' ms): it does not exist, or no name server answered for it.</p>';
            $servers = [];
            foreach (@file('/etc/resolv.conf', FILE_IGNORE_NEW_LINES) ?: [] as $line) {
                if (preg_match('/^\s*nameserver\s+(\S+)/', $line, $m)) {
                    $servers[] = $m[1];
                }
            }
            echo '<p class="hint">Name servers asked: ', $servers ? h(implode(', ', $servers)) : 'none configured',
                '.</p>';
        } else {
            echo '<p class="ok" id="outcome" data-outcome="found"><b>', h($host), '</b> has ',
                count($addresses) === 1 ? 'the address' : 'the addresses', ' (', $ms, ' ms):</p><ul id="addresses">';
            foreach ($addresses as $a) {
                echo '<li>', h($a), '</li>';
            }
            echo '</ul>';
        }
    }
    echo '</div>';
}
mf_page_end();
