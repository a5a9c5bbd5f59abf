<?php
// Asks the proxy to register with the home base of the peer network now:
// the link of the proxy's "Bad key number" page. An administrator's action,
// so a form with the session's token and the command only on its POST.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/daemon.php';

mf_require_admin();

mf_page_start('Re-register proxy', true);
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $reply = mf_internal_command('/registerProxy');
    if ($reply === null) {
        echo '<p class="error" id="outcome" data-outcome="not-running">The proxy is not running, so it cannot ',
            'register.</p>';
    } else {
        $text = trim(html_entity_decode(strip_tags($reply[1]), ENT_QUOTES | ENT_HTML5, 'UTF-8'));
        echo '<p class="', $reply[0] === 200 ? 'ok' : 'warn', '" id="outcome" data-outcome="', $reply[0],
            '">The proxy answered: ', h($text !== '' ? $text : 'status ' . $reply[0]), '</p>';
    }
} else {
    echo '<form method="post" action="registerProxy.php">', mf_csrf_field(),
        '<p>Register with the home base of the peer network now, with fresh keys.</p>',
        '<button type="submit" id="register">Register now</button></form>';
}
echo '<p><a href="peers.php">Peer network</a></p>';
mf_page_end();
