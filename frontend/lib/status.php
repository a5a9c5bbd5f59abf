<?php
// Figures for the status page that come from the files rather than /stats.

require_once __DIR__ . '/site.php';

// Bytes of the cache tree, walked at most for $limitSeconds.
function mf_cache_size(string $dataDir, float $limitSeconds = 2.0): array
{
    $total = 0;
    $files = 0;
    $complete = true;
    if (!is_dir($dataDir)) {
        return [0, 0, true];
    }
    $deadline = microtime(true) + $limitSeconds;
    $stack = [$dataDir];
    while ($stack) {
        $dir = array_pop($stack);
        $entries = @scandir($dir);
        if ($entries === false) {
            continue;
        }
        foreach ($entries as $e) {
            if ($e === '.' || $e === '..') {
                continue;
            }
            $path = "$dir/$e";
            if (is_link($path)) {
                continue;
            }
            if (is_dir($path)) {
                $stack[] = $path;
            } else {
                $total += (int)@filesize($path);
                $files++;
            }
        }
        if (microtime(true) > $deadline) {
            $complete = false;
            break;
        }
    }
    return [$total, $files, $complete];
}
