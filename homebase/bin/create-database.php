<?php
// Makes the members database named by HOMEBASE_DATABASE (or by the first
// argument): a SQLite file, or the tables in an existing PostgreSQL
// database, with HOMEBASE_DATABASE_USER and HOMEBASE_DATABASE_PASSWORD.
// An existing members database is kept.

declare(strict_types=1);

require_once __DIR__ . '/../lib/settings.php';
require_once __DIR__ . '/../lib/store.php';

$settings = homebaseSettings();
$settings['database'] = $argv[1] ?? $settings['database'];
$shown = shownDatabase($settings['database']);
try {
    createStore($settings);
} catch (Throwable $e) {
    fwrite(STDERR, "cannot create $shown: " . storeError($e) . "\n");
    exit(1);
}
echo "members database ready: $shown\n";
