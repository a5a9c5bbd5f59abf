<?php
// Settings of the home base. Each one comes from the environment (or, under
// php-fpm, from a fastcgi_param of the same name), else from its default.

declare(strict_types=1);

const HOMEBASE_DEFAULTS = [
    // The members database, made by bin/create-database.php: a PDO DSN,
    // "sqlite:/path" or "pgsql:host=...;dbname=...", or the path of a
    // SQLite file.
    'HOMEBASE_DATABASE' => '/var/lib/marrowfen-homebase/members.sqlite',
    // The login for PostgreSQL; SQLite takes none.
    'HOMEBASE_DATABASE_USER' => '',
    'HOMEBASE_DATABASE_PASSWORD' => '',
    // Registrations one address may make per minute.
    'HOMEBASE_RATE_LIMIT' => '6',
    // Whole ping-back, connect and TLS handshake included, in seconds.
    'HOMEBASE_PING_SECONDS' => '3',
    // How long a request waits for a database locked by another one.
    'HOMEBASE_BUSY_MS' => '2000',
    // Addresses that may read status.php, separated by commas.
    'HOMEBASE_STATUS_ALLOW' => '127.0.0.1,::1',
    // Seconds added to the clock; tests use it to step past the freshness
    // limit without waiting. Members see the shifted clock as the home base's.
    'HOMEBASE_CLOCK_OFFSET' => '0',
];

// Members judge an entry stale once it is older than three key intervals
// (3 x 360 s) plus 30 s of slack on the home base's clock; listing it longer
// only hands out dead members.
const HOMEBASE_FRESHNESS_SECONDS = 3 * 360 + 30;

// A member keeps this many entries of an answer.
const HOMEBASE_MAX_LISTED = 16;

function homebaseSettings(): array
{
    $settings = [];
    foreach (HOMEBASE_DEFAULTS as $name => $default) {
        $value = $_SERVER[$name] ?? getenv($name);
        $settings[$name] = is_string($value) && $value !== '' ? $value : $default;
    }
    return [
        'database' => $settings['HOMEBASE_DATABASE'],
        'databaseUser' => $settings['HOMEBASE_DATABASE_USER'],
        'databasePassword' => $settings['HOMEBASE_DATABASE_PASSWORD'],
        'rateLimit' => max(1, (int)$settings['HOMEBASE_RATE_LIMIT']),
        'pingSeconds' => max(0.1, (float)$settings['HOMEBASE_PING_SECONDS']),
        'busyMs' => max(0, (int)$settings['HOMEBASE_BUSY_MS']),
        'statusAllow' => array_values(array_filter(array_map('trim', explode(',', $settings['HOMEBASE_STATUS_ALLOW'])))),
        'clockOffset' => (int)$settings['HOMEBASE_CLOCK_OFFSET'],
    ];
}

function homebaseNow(array $settings): int
{
    return time() + $settings['clockOffset'];
}

function homebaseLog(string $message): void
{
    error_log('marrowfen-homebase: ' . $message);
}
