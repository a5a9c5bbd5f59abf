<?php
// The /stats counters as charts, the live connections and the peers.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/daemon.php';
require_once __DIR__ . '/lib/charts.php';
require_once __DIR__ . '/lib/peer_table.php';

mf_require_admin();

$stats = mf_fetch_stats();
mf_page_start('Statistics', true);
if ($stats === null) {
    echo '<p class="error" id="not-running">The proxy is not running: there are no statistics to show.</p>';
    mf_page_end();
    exit;
}
$hour = (int)date('G');
$weekday = (int)date('w');
$days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
$hours = array_map(fn($i) => (string)$i, range(0, 23));

$total = $stats['records']['Total']['Total'] ?? [[0], [0]];
$cached = $stats['records']['Cached']['Total'] ?? [[0], [0]];
$req = (int)($total[1][0] ?? 0);
$hits = (int)($cached[1][0] ?? 0);
echo '<table class="grid settings"><tr><td>Uptime</td><td>', h(mf_human_duration($stats['uptime'])), '</td></tr>',
    '<tr><td>Requests</td><td id="total-requests">', $req, '</td></tr>',
    '<tr><td>Bytes</td><td>', h(mf_human_bytes((float)($total[0][0] ?? 0))), '</td></tr>',
    '<tr><td>Served from the cache</td><td id="hit-share" data-hits="', $hits, '" data-requests="', $req, '">',
    $req > 0 ? h(sprintf('%.1f %%', 100 * $hits / $req)) : '-', ' (', $hits, ' requests)</td></tr>',
    '<tr><td>Name lookups running</td><td>', (int)$stats['dnsRunning'], '</td></tr></table>';
echo '<p class="hint">Counters are kept across restarts; an hour\'s bar adds up that hour of every day, a day\'s ',
    'bar every such weekday. The current hour and day are highlighted.</p>';

foreach (['Total', 'Cached', 'Non Web', 'Anon'] as $record) {
    $r = $stats['records'][$record] ?? null;
    if ($r === null) {
        continue;
    }
    $slug = strtolower(str_replace(' ', '-', $record));
    echo '<h2>', h($record), '</h2><div class="charts">';
    foreach ([1 => 'requests', 0 => 'bytes'] as $k => $measure) {
        echo mf_bar_chart("chart-$slug-hour-$measure", ucfirst($measure) . ' by hour', $hours, $r['Hour'][$k] ?? [],
            $hour, ['record' => $record, 'table' => 'Hour', 'measure' => $measure], $k === 0);
        echo mf_bar_chart("chart-$slug-day-$measure", ucfirst($measure) . ' by weekday', $days,
            $r['Day of Week'][$k] ?? [], $weekday, ['record' => $record, 'table' => 'Day of Week', 'measure' => $measure],
            $k === 0);
    }
    echo '</div>';
}

echo '<h2>Connections</h2>';
if (!$stats['connections']) {
    echo '<p>No open connections.</p>';
} else {
    echo '<table class="grid" id="connections"><tr><th>#</th><th>Kind</th><th>State</th><th>Address</th>',
        '<th>Received</th><th>Sent</th><th>Length</th><th>Age</th><th>Exchanges</th><th>URL</th></tr>';
    foreach ($stats['connections'] as $c) {
        echo '<tr><td class="num">', $c['number'], '</td><td>', h($c['kind']), '</td><td>', h($c['state']), '</td><td>',
            h($c['address'] . ':' . $c['port']), '</td><td class="num">', $c['in'], '</td><td class="num">', $c['out'],
            '</td><td class="num">', $c['length'] < 0 ? '-' : $c['length'], '</td><td class="num">',
            h(sprintf('%.1f s', $c['ms'] / 1000)), '</td><td class="num">', $c['exchanges'], '</td><td class="url">',
            h($c['url']), '</td></tr>';
    }
    echo '</table>';
}
if ($stats['anon'] !== null) {
    echo '<h2>Peers</h2>';
    mf_peer_table($stats);
}
mf_page_end();
