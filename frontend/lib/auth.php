<?php
// Administrator login: one password, stored as a password_hash() in the
// cache directory; sessions in a private directory; a CSRF token on every
// form that changes something.

require_once __DIR__ . '/site.php';
require_once __DIR__ . '/page.php';

function mf_password_file(): string
{
    return mf_cache_file('admin-password.txt');
}

function mf_password_set(): bool
{
    return is_file(mf_password_file()) && trim((string)@file_get_contents(mf_password_file())) !== '';
}

// Returns null on success, else the reason.
function mf_store_password(string $password): ?string
{
    if (strlen($password) < 8) {
        return 'The password must have at least 8 characters.';
    }
    $hash = password_hash($password, PASSWORD_DEFAULT);
    $file = mf_password_file();
    $tmp = $file . '.new';
    $old = umask(0077);
    $ok = file_put_contents($tmp, $hash . "\n") !== false && @chmod($tmp, 0600) && rename($tmp, $file);
    umask($old);
    return $ok ? null : 'Cannot write ' . $file . '.';
}

function mf_check_password(string $password): bool
{
    $hash = trim((string)@file_get_contents(mf_password_file()));
    return $hash !== '' && password_verify($password, $hash);
}

function mf_is_local_client(): bool
{
    $addr = $_SERVER['REMOTE_ADDR'] ?? '';
    return $addr === '127.0.0.1' || $addr === '::1';
}

function mf_session_start(): void
{
    if (session_status() === PHP_SESSION_ACTIVE) {
        return;
    }
    $dir = mf_cache_file('sessions');
    if (!is_dir($dir)) {
        $old = umask(0077);
        @mkdir($dir, 0700, true);
        umask($old);
    }
    if (is_dir($dir) && is_writable($dir)) {
        session_save_path($dir);
    }
    $https = ($_SERVER['HTTPS'] ?? '') !== '' && ($_SERVER['HTTPS'] ?? '') !== 'off';
    session_name('marrowfen_admin');
    session_set_cookie_params(['lifetime' => 0, 'path' => '/', 'secure' => $https, 'httponly' => true,
        'samesite' => 'Strict']);
    ini_set('session.use_strict_mode', '1');
    ini_set('session.use_only_cookies', '1');
    ini_set('session.gc_maxlifetime', '28800');
    // Debian leaves clean-up to a cron job that knows only its own directory.
    ini_set('session.gc_probability', '1');
    ini_set('session.gc_divisor', '100');
    session_start();
}

function mf_csrf_token(): string
{
    mf_session_start();
    if (empty($_SESSION['csrf'])) {
        $_SESSION['csrf'] = bin2hex(random_bytes(32));
    }
    return $_SESSION['csrf'];
}

function mf_csrf_field(): string
{
    return '<input type="hidden" name="csrf" value="' . h(mf_csrf_token()) . '">';
}

function mf_csrf_valid(): bool
{
    mf_session_start();
    $sent = $_POST['csrf'] ?? '';
    return is_string($sent) && !empty($_SESSION['csrf']) && hash_equals($_SESSION['csrf'], $sent);
}

// Every POST to an administration page must carry the session's token.
function mf_require_csrf(): void
{
    if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST' && !mf_csrf_valid()) {
        http_response_code(403);
        mf_page_start('Refused');
        echo '<p class="error" id="csrf-refused">The form was not sent by this page or has expired. ',
            'Reload the page and try again.</p>';
        mf_page_end();
        exit;
    }
}

function mf_logged_in(): bool
{
    mf_session_start();
    return !empty($_SESSION['admin']) && mf_password_set();
}

// First line of every administration page.
function mf_require_admin(): void
{
    if (!mf_logged_in()) {
        $back = basename($_SERVER['SCRIPT_NAME'] ?? 'index.php');
        header('Location: login.php?next=' . rawurlencode($back));
        http_response_code(303);
        exit;
    }
    mf_require_csrf();
}

function mf_safe_next(string $next): string
{
    return preg_match('/^[A-Za-z]+\.php$/', $next) ? $next : 'index.php';
}
