<?php
// Status of the proxy, with Start, Stop and Restart.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/daemon.php';
require_once __DIR__ . '/lib/status.php';

mf_require_admin();

$ok = null;
$error = null;
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $action = (string)($_POST['action'] ?? '');
    $result = null;
    if ($action === 'start') {
        $result = mf_start_proxy();
    } elseif ($action === 'stop') {
        $result = mf_stop_proxy();
    } elseif ($action === 'restart') {
        $result = mf_stop_proxy();
        if ($result[0]) {
            $result = mf_start_proxy();
        }
    }
    if ($result !== null) {
        $_SESSION['flash'] = $result;
    }
    header('Location: index.php', true, 303);
    exit;
}
if (isset($_SESSION['flash'])) {
    [$good, $message] = $_SESSION['flash'];
    unset($_SESSION['flash']);
    if ($good) {
        $ok = $message;
    } else {
        $error = $message;
    }
}

$config = mf_current_config();
$port = mf_proxy_port($config);
$stats = mf_fetch_stats($port);
$running = $stats !== null || mf_proxy_running($port);

mf_page_start('Status', true);
mf_flash($ok, $error);
echo '<table class="grid settings" id="status">';
echo '<tr><td>Proxy</td><td id="proxy-state" data-state="', $running ? 'running' : 'stopped', '" class="state-',
    $running ? 'running' : 'stopped', '">', $running ? 'running' : 'not running', '</td></tr>';
echo '<tr><td>Proxy port</td><td>', (int)$port, '</td></tr>';
echo '<tr><td>Uptime</td><td id="uptime">', $stats ? h(mf_human_duration($stats['uptime'])) : '-', '</td></tr>';
// The proxy counts each finished exchange once: SOCKS connections under Non
// Web, everything else under Total. The access log is no count: it is
// rotated, may be off, leaves out what is relayed for peers, and SOCKS
// lines are in it but not in Total.
$requests = $stats ? (int)($stats['records']['Total']['Total'][1][0] ?? 0)
    + (int)($stats['records']['Non Web']['Total'][1][0] ?? 0) : null;
echo '<tr><td>Requests</td><td><span id="requests">', $requests ?? '-', '</span><br><span class="hint">',
    'every request the proxy has finished (web requests, tunnels and SOCKS connections) since its statistics ',
    'began; kept across restarts. The <a href="stats.php">statistics</a> split it by hour and weekday.</span></td></tr>';
if ($stats) {
    echo '<tr><td>Open connections</td><td>', count($stats['connections']), '</td></tr>';
    echo '<tr><td>Name lookups running</td><td>', (int)$stats['dnsRunning'], '</td></tr>';
}
[$cacheBytes, $cacheFiles, $complete] = mf_cache_size(mf_cache_file('data'));
echo '<tr><td>Cache on disk</td><td id="cache-size">', h(mf_human_bytes($cacheBytes)), ' in ', (int)$cacheFiles,
    ' files', $complete ? '' : ' (counted in part)', ' of ', h(mf_setting($config, 'maxCacheMegs')), ' MB allowed</td></tr>';
echo '<tr><td>Start wanted</td><td>', is_file(mf_cache_file('startWanted.txt')) ? 'yes' : 'no', '</td></tr>';
echo '<tr><td>Program directory</td><td>', h(mf_program_dir()), '</td></tr>';
echo '</table>';
if (mf_setting($config, 'ourUrl') === null) {
    echo '<p class="warn" id="no-our-url">The front end address (ourUrl) is not set: the proxy\'s message pages ',
        'show no style and no pictures, and their diagnosis links lead nowhere. Set it on the ',
        '<a href="settings.php">settings</a> page.</p>';
}

echo '<form method="post" action="index.php" id="control">', mf_csrf_field();
if ($running) {
    echo '<button type="submit" name="action" value="stop" id="stop">Stop</button> ',
        '<button type="submit" name="action" value="restart" id="restart">Restart</button>';
} else {
    echo '<button type="submit" name="action" value="start" id="start">Start</button>';
}
echo '</form>';

$log = @file_get_contents(mf_cache_file('marrowfen.log'));
if (is_string($log) && trim($log) !== '') {
    $lines = array_slice(preg_split('/\r?\n/', rtrim($log)), -10);
    echo '<h2>Latest error-log lines</h2><pre class="log">', h(implode("\n", $lines)), '</pre>';
}
mf_page_end();
