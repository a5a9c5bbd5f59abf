<?php
// Page frame and escaping shared by every page.

require_once __DIR__ . '/site.php';

function h($text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
}

function mf_no_cache_headers(): void
{
    header('Cache-Control: no-store');
    header('X-Content-Type-Options: nosniff');
    header('Referrer-Policy: same-origin');
}

// $nav: false for the public pages, true for the administration pages.
function mf_page_start(string $title, bool $nav = false): void
{
    mf_no_cache_headers();
    header('Content-Type: text/html; charset=utf-8');
    header('X-Frame-Options: DENY');
    echo "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">",
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        '<title>', h($title), ' - marrowfen</title>',
        '<link rel="stylesheet" href="marrowfen.css"></head><body class="admin">';
    if ($nav) {
        $links = ['index.php' => 'Status', 'settings.php' => 'Settings', 'rules.php' => 'Access rules', 'blocklists.php' => 'Block lists', 'configtext.php' => 'Config file',
            'stats.php' => 'Statistics', 'logs.php' => 'Logs', 'peers.php' => 'Peer network'];
        $here = basename($_SERVER['SCRIPT_NAME'] ?? '');
        echo '<nav class="topnav"><span class="brand">marrowfen</span>';
        foreach ($links as $href => $label) {
            echo '<a href="', h($href), '"', $href === $here ? ' class="here"' : '', '>', h($label), '</a>';
        }
        echo '<form method="post" action="logout.php" class="inline">', mf_csrf_field(),
            '<button type="submit" class="link">Log out</button></form>';
        echo '</nav>';
    }
    echo '<main><h1>', h($title), '</h1>';
}

function mf_page_end(): void
{
    echo "</main></body></html>\n";
}

function mf_flash(?string $ok, ?string $error): void
{
    if ($ok !== null && $ok !== '') {
        echo '<p class="ok" id="flash-ok">', h($ok), '</p>';
    }
    if ($error !== null && $error !== '') {
        echo '<p class="error" id="flash-error">', h($error), '</p>';
    }
}

function mf_human_bytes(float $bytes): string
{
    $units = ['bytes', 'kB', 'MB', 'GB', 'TB'];
    $i = 0;
    while ($bytes >= 1024 && $i < count($units) - 1) {
        $bytes /= 1024;
        $i++;
    }
    return $i === 0 ? sprintf('%d %s', $bytes, $units[$i]) : sprintf('%.1f %s', $bytes, $units[$i]);
}

function mf_human_duration(int $seconds): string
{
    $d = intdiv($seconds, 86400);
    $h = intdiv($seconds % 86400, 3600);
    $m = intdiv($seconds % 3600, 60);
    $s = $seconds % 60;
    return ($d ? "{$d}d " : '') . sprintf('%02d:%02d:%02d', $h, $m, $s);
}

// The answer to a request whose parameters are out of range: a 400 page.
function mf_bad_request(string $why): never
{
    http_response_code(400);
    mf_page_start('Bad request');
    echo '<p class="error" id="bad-request">', h($why), '</p><p><a href="index.php">Status</a></p>';
    mf_page_end();
    exit;
}

// A whole-number query parameter: $default when it is absent or empty, a
// 400 page when it is not a number from $min to $max.
function mf_query_int(string $name, int $default, int $min, int $max): int
{
    $raw = $_GET[$name] ?? '';
    if ($raw === '') {
        return $default;
    }
    if (!is_string($raw) || !preg_match('/^\d{1,10}$/', $raw) || (int)$raw < $min || (int)$raw > $max) {
        mf_bad_request("The parameter $name must be a whole number from $min to $max.");
    }
    return (int)$raw;
}
