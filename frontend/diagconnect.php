<?php
// A TCP connect from the proxy's host with a 5 second limit, for the
// "Diagnose Connection" link of the proxy's message pages.
require_once __DIR__ . '/lib/page.php';
require_once __DIR__ . '/lib/diagnose.php';
require_once __DIR__ . '/lib/daemon.php';

const MF_CONNECT_LIMIT = 5.0;

// The status is known only once the probe has run, after the page began.
ob_start();

$client = (string)($_SERVER['REMOTE_ADDR'] ?? '');
if (!mf_probe_client_allowed($client)) {
    http_response_code(403);
    mf_page_start('Diagnose Connection');
    echo '<p class="error" id="outcome" data-outcome="forbidden">Connection probes are for the proxy\'s own ',
        'clients (loopback and the private address ranges) and for the logged-in administrator.</p>';
    mf_page_end();
    exit;
}

$host = $_GET['host'] ?? '';
$host = is_string($host) ? trim($host) : '';
$port = $_GET['port'] ?? '80';
$port = is_string($port) ? trim($port) : '';

mf_page_start('Diagnose Connection');
echo '<form method="get" action="diagconnect.php"><label>Host <input type="text" name="host" class="wide" value="',
    h($host), '"></label> <label>Port <input type="text" name="port" size="6" value="', h($port),
    '"></label> <button type="submit">Connect</button></form>';

if ($host !== '') {
    echo '<div id="result">';
    // An IPv6 literal comes in brackets, as the proxy's pages write it.
    $literal = preg_match('/^\[(.*)\]$/', $host, $m) && filter_var($m[1], FILTER_VALIDATE_IP, FILTER_FLAG_IPV6)
        ? $m[1] : null;
    if ($literal === null
        && (strlen($host) > 253 || !preg_match('/^[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_.])?$/', $host))) {
        http_response_code(400);
        echo '<p class="error" id="outcome" data-outcome="invalid"><b>', h($host), '</b> is not a valid host name.</p>';
    } elseif (!preg_match('/^\d{1,5}$/', $port) || (int)$port < 1 || (int)$port > 65535) {
        http_response_code(400);
        echo '<p class="error" id="outcome" data-outcome="invalid"><b>', h($port),
            '</b> is not a port number (1 to 65535).</p>';
    } elseif (!mf_probe_allowed(mf_cache_file('diagconnect-probes.json'), $client)) {
        http_response_code(429);
        echo '<p class="error" id="outcome" data-outcome="too-many">At most ', MF_PROBES_PER_MINUTE,
            ' probes a minute from one address: try again in a minute.</p>';
    } else {
        $start = hrtime(true);
        $address = $literal ?? (filter_var($host, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) ? $host : gethostbyname($host));
        $refusal = filter_var($address, FILTER_VALIDATE_IP)
            ? mf_target_refusal($address, mf_setting(mf_current_config(), 'loopbackTargets'), mf_own_addresses())
            : null;
        if ($refusal !== null) {
            http_response_code(403);
            echo '<p class="error" id="outcome" data-outcome="refused-target">The proxy does not connect to <b>',
                h($host), '</b>', $address !== $host ? ' (' . h($address) . ')' : '', ': ', h($refusal),
                '; neither does this probe.</p>';
        } elseif (!filter_var($address, FILTER_VALIDATE_IP)) {
            $ms = (int)((hrtime(true) - $start) / 1e6);
            echo '<p class="error" id="outcome" data-outcome="unresolved">The name <b>', h($host),
                '</b> could not be found (', $ms, ' ms). <a href="diagdns.php?host=', h(rawurlencode($host)),
                '">Diagnose DNS</a></p>';
        } else {
            $errno = 0;
            $errstr = '';
            $target = $literal !== null ? '[' . $address . ']' : $address;
            $sock = @stream_socket_client('tcp://' . $target . ':' . (int)$port, $errno, $errstr, MF_CONNECT_LIMIT);
            $ms = (int)((hrtime(true) - $start) / 1e6);
            $where = '<b>' . h($host) . '</b>' . ($address !== $host ? ' (' . h($address) . ')' : '')
                . ' port ' . (int)$port;
            if ($sock !== false) {
                fclose($sock);
                echo '<p class="ok" id="outcome" data-outcome="connected">Connected to ', $where, ' in ', $ms,
                    ' ms.</p>';
            } elseif ($errno === 111) {
                echo '<p class="error" id="outcome" data-outcome="refused">The connection to ', $where,
                    ' was refused after ', $ms, ' ms: nothing listens on that port.</p>';
            } elseif ($errno === 110 || $errno === 0 && $ms >= MF_CONNECT_LIMIT * 1000 - 50) {
                echo '<p class="error" id="outcome" data-outcome="timeout">The connection to ', $where,
                    ' timed out after ', $ms, ' ms: no answer within ', (int)MF_CONNECT_LIMIT, ' seconds.</p>';
            } else {
                echo '<p class="error" id="outcome" data-outcome="failed">The connection to ', $where,
                    ' failed after ', $ms, ' ms: ', h($errstr !== '' ? $errstr : 'error ' . $errno), '.</p>';
            }
        }
    }
    echo '</div>';
}
mf_page_end();
