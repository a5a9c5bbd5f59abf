<?php
// The anonymous peer network: its settings, the members the proxy knows,
// and registration on demand.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/daemon.php';
require_once __DIR__ . '/lib/peer_table.php';

mf_require_admin();

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $reply = mf_internal_command('/registerProxy');
    $_SESSION['flash'] = $reply === null
        ? [false, 'The proxy is not running, so it cannot register.']
        : [$reply[0] === 200, trim(html_entity_decode(strip_tags($reply[1]), ENT_QUOTES | ENT_HTML5, 'UTF-8'))];
    header('Location: peers.php', true, 303);
    exit;
}

$config = mf_current_config();
$stats = mf_fetch_stats(mf_proxy_port($config));
$on = (int)mf_setting($config, 'anonProxy') !== 0;
mf_page_start('Peer network', true);
if (isset($_SESSION['flash'])) {
    [$good, $text] = $_SESSION['flash'];
    unset($_SESSION['flash']);
    mf_flash($good ? $text : null, $good ? null : $text);
}
echo '<table class="grid settings"><tr><td>Peer network</td><td id="peer-state" data-on="', $on ? '1' : '0', '">',
    $on ? 'on' : 'off', '</td></tr><tr><td>Home base</td><td>', h(mf_setting($config, 'anonProxyHomeBase') ?? 'none'),
    '</td></tr><tr><td>Peer port</td><td>', (int)mf_setting($config, 'anonPort'), '</td></tr>';
if ($stats === null) {
    echo '<tr><td>Registration</td><td class="state-stopped" id="registration">the proxy is not running</td></tr>';
} elseif ($stats['anon'] !== null) {
    echo '<tr><td>Registration</td><td id="registration">', h($stats['anon'][0]), '</td></tr>',
        '<tr><td>Clock difference to the home base</td><td>', (int)$stats['anon'][1], ' s</td></tr>';
}
echo '</table><p class="hint">Change these on the <a href="settings.php">settings</a> page.</p>';
if ($stats !== null && $stats['anon'] !== null) {
    echo '<h2>Members</h2>';
    mf_peer_table($stats);
}
echo '<form method="post" action="peers.php">', mf_csrf_field(), '<button type="submit" id="register"',
    $stats === null ? ' disabled' : '', '>Register now</button></form>';
mf_page_end();
