<?php
// Sets the administrator password of the web front end from the command
// line: php set-password.php < file, or type it when asked.
if (PHP_SAPI !== 'cli') {
    http_response_code(404);
    exit;
}
require_once __DIR__ . '/../lib/auth.php';

if (function_exists('posix_isatty') && posix_isatty(STDIN)) {
    fwrite(STDERR, 'New administrator password: ');
    $stty = fn(string $mode) => @proc_close(@proc_open(['stty', $mode], [STDIN, STDOUT, STDERR], $pipes));
    $stty('-echo');
    $password = fgets(STDIN);
    $stty('echo');
    fwrite(STDERR, "\n");
} else {
    $password = fgets(STDIN);
}
$password = rtrim((string)$password, "\r\n");
$error = mf_store_password($password);
if ($error !== null) {
    fwrite(STDERR, $error . "\n");
    exit(1);
}
fwrite(STDOUT, 'Password stored in ' . mf_password_file() . "\n");
