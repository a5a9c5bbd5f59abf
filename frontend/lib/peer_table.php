<?php
// Table of the members that /stats lists.

require_once __DIR__ . '/page.php';

function mf_peer_table(array $stats): void
{
    if (!$stats['peers']) {
        echo '<p id="no-peers">The proxy knows no usable member right now.</p>';
        return;
    }
    echo '<table class="grid" id="peers"><tr><th>Member</th><th>Failures</th><th>Registered</th></tr>';
    foreach ($stats['peers'] as $p) {
        echo '<tr><td>', h($p['address'] . ':' . $p['port']), '</td><td class="num">', (int)$p['fails'], '</td><td>',
            h(date('Y-m-d H:i:s', (int)$p['registered'])), '</td></tr>';
    }
    echo '</table>';
}
