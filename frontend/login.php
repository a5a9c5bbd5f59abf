<?php
// Administrator login; on the very first visit from the proxy's own machine,
// the form that sets the password.
require_once __DIR__ . '/lib/auth.php';

mf_session_start();
mf_require_csrf();
$next = mf_safe_next((string)($_GET['next'] ?? $_POST['next'] ?? 'index.php'));
$error = null;

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $password = (string)($_POST['password'] ?? '');
    if (!mf_password_set()) {
        if (!mf_is_local_client()) {
            $error = 'The password can only be set from the proxy\'s own machine.';
        } elseif ($password !== (string)($_POST['again'] ?? '')) {
            $error = 'The two passwords differ.';
        } elseif (($error = mf_store_password($password)) === null) {
            session_regenerate_id(true);
            $_SESSION['admin'] = true;
            header('Location: ' . $next, true, 303);
            exit;
        }
    } elseif (mf_check_password($password)) {
        session_regenerate_id(true);
        $_SESSION['admin'] = true;
        header('Location: ' . $next, true, 303);
        exit;
    } else {
        usleep(700000);  // slows guessing
        $error = 'Wrong password.';
    }
}

mf_page_start(mf_password_set() ? 'Log in' : 'Set the administrator password');
mf_flash(null, $error);
if (!mf_password_set() && !mf_is_local_client()) {
    echo '<p id="setup-refused">No administrator password is set yet. Set it from a browser on the proxy\'s own ',
        'machine (http://127.0.0.1/...), or on that machine with:</p>',
        '<pre>php ', h(__DIR__ . '/bin/set-password.php'), '</pre>';
} else {
    echo '<form method="post" action="login.php" id="login-form">', mf_csrf_field(),
        '<input type="hidden" name="next" value="', h($next), '"><table class="settings">',
        '<tr><td><label for="password">Password</label></td>',
        '<td><input type="password" id="password" name="password" autofocus required></td></tr>';
    if (!mf_password_set()) {
        echo '<tr><td><label for="again">Again</label></td>',
            '<td><input type="password" id="again" name="again" required></td></tr>',
            '<tr><td></td><td class="hint">At least 8 characters. It is stored only as a hash.</td></tr>';
    }
    echo '<tr><td></td><td><button type="submit" id="login">', mf_password_set() ? 'Log in' : 'Set password',
        '</button></td></tr></table></form>';
}
mf_page_end();
