<?php
// Router for PHP's built-in web server (php -S ... router.php): the two
// auto-config names and /metrics map to their scripts, everything else is
// served as usual. Under nginx the same mapping sits in the site file.
$path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH);
$map = ['/proxy.pac' => 'pac.php', '/wpad.dat' => 'pac.php', '/metrics' => 'metrics.php'];
if (is_string($path) && isset($map[$path])) {
    $_SERVER['SCRIPT_NAME'] = '/' . $map[$path];
    require __DIR__ . '/' . $map[$path];
    return true;
}
if (is_string($path) && (str_starts_with($path, '/lib/') || str_starts_with($path, '/bin/'))) {
    http_response_code(404);
    echo "Not found\n";
    return true;
}
return false;
