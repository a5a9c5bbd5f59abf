<?php
// Where the proxy lives: the program directory holds the marrowfen binary
// and its cache/ subdirectory (config.php, startWanted.txt, the logs). This
// is the one setting the front end needs. The environment variable
// MARROWFEN_DIR overrides it (php -S inherits it; under php-fpm set it with
// fastcgi_param or env[] in the pool).
const MF_PROGRAM_DIR = __DIR__ . '/../../build';

// "addr:port" as the daemon writes it, an IPv6 address in brackets:
// [address without brackets, port]; port 0 when there is none.
function mf_split_address(string $text): array
{
    if (preg_match('/^\[([0-9a-fA-F:.]*)\](?::(\d+))?$/', $text, $m)) {
        return [$m[1], (int)($m[2] ?? 0)];
    }
    $colon = strrpos($text, ':');
    return $colon === false ? [$text, 0] : [substr($text, 0, $colon), (int)substr($text, $colon + 1)];
}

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
