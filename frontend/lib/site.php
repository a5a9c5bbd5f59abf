<?php
// Where the proxy lives: the program directory holds the marrowfen binary
// and its cache/ subdirectory (config.php, startWanted.txt, the logs). This
// is the one setting the front end needs. The environment variable
// MARROWFEN_DIR overrides it (php -S inherits it; under php-fpm set it with
// fastcgi_param or env[] in the pool).
const MF_PROGRAM_DIR = __DIR__ . '/../../build';

function mf_program_dir(): string
{
    $dir = $_SERVER['MARROWFEN_DIR'] ?? getenv('MARROWFEN_DIR');
    if (!is_string($dir) || $dir === '') {
        $dir = MF_PROGRAM_DIR;
    }
    return rtrim($dir, '/');
}

function mf_cache_dir(): string
{
    return mf_program_dir() . '/cache';
}

function mf_cache_file(string $name): string
{
    return mf_cache_dir() . '/' . $name;
}

function mf_binary(): string
{
    return mf_program_dir() . '/marrowfen';
}
