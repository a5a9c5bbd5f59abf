<?php
require_once __DIR__ . '/lib/auth.php';

mf_session_start();
mf_require_csrf();
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $_SESSION = [];
    session_destroy();
}
header('Location: login.php', true, 303);
