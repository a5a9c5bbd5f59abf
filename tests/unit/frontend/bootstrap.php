<?php
error_reporting(E_ALL);
$lib = __DIR__ . '/../../../frontend/lib';
foreach (['config.php', 'daemon.php', 'pac.php'] as $file) {
    require_once "$lib/$file";
}
foreach (glob("$lib/*.php") as $file) {
    require_once $file;
}
