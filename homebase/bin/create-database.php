<?php
// Makes the members database named by HOMEBASE_DATABASE (or the file given
// as the first argument); an existing database is kept.

declare(strict_types=1);

require_once __DIR__ . '/../lib/settings.php';
require_once __DIR__ . '/../lib/store.php';

$path = $argv[1] ?? homebaseSettings()['database'];
try {
    createStore($path);
} catch (Throwable $e) {
    fwrite(STDERR, "cannot create $path: " . $e->getMessage() . "\n");
    exit(1);
}
echo "members database ready: $path\n";
