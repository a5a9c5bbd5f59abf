<?php
// The access log (and its rotated copies) as a table, and the error log.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/accesslog.php';

mf_require_admin();

$cacheDir = mf_cache_dir();
$files = mf_access_log_files($cacheDir);
$names = array_map('basename', $files);
$view = (string)($_GET['view'] ?? 'access');
$file = (string)($_GET['file'] ?? 'access.log');
if (!in_array($file, $names, true)) {
    $file = $names[0] ?? 'access.log';
}
$filters = [];
foreach (['client', 'host', 'status'] as $k) {
    $filters[$k] = is_string($_GET[$k] ?? null) ? trim($_GET[$k]) : '';
}
$page = mf_query_int('page', 1, 1, 1000000000);
$per = mf_query_int('per', 100, 5, 1000);

mf_page_start('Logs', true);
echo '<p><a href="logs.php?view=access"', $view === 'access' ? ' class="here"' : '', '>Access log</a> | ',
    '<a href="logs.php?view=error" id="error-log-link"', $view === 'error' ? ' class="here"' : '', '>Error log</a></p>';

if ($view === 'error') {
    $text = @file_get_contents("$cacheDir/marrowfen.log");
    if ($text === false) {
        echo '<p id="no-error-log">There is no error log yet.</p>';
    } else {
        $out = [];
        foreach (preg_split('/\r?\n/', rtrim($text)) as $line) {
            if (preg_match('/^([0-9a-f]{8}):(.*)$/', $line, $m)) {
                $out[] = date('Y-m-d H:i:s', (int)hexdec($m[1])) . '  ' . $m[2];
            } else {
                $out[] = $line;
            }
        }
        echo '<p class="hint">Emptied at every start of the proxy.</p><pre class="log" id="error-log">',
            h(implode("\n", $out)), '</pre>';
    }
    mf_page_end();
    exit;
}

echo '<form method="get" action="logs.php" id="log-filter"><input type="hidden" name="view" value="access">',
    '<label>File <select name="file">';
foreach ($names as $n) {
    echo '<option value="', h($n), '"', $n === $file ? ' selected' : '', '>', h($n), '</option>';
}
if (!$names) {
    echo '<option value="access.log">access.log</option>';
}
echo '</select></label> <label>Client <input type="text" name="client" size="15" value="', h($filters['client']),
    '"></label> <label>Host <input type="text" name="host" size="20" value="', h($filters['host']),
    '"></label> <label>Status <input type="text" name="status" size="4" value="', h($filters['status']),
    '"></label> <button type="submit" id="filter">Show</button></form>';

if (!$files) {
    echo '<p id="no-access-log">There is no access log yet.</p>';
    mf_page_end();
    exit;
}
[$records, $total] = mf_access_log_page("$cacheDir/$file", $filters, ($page - 1) * $per, $per);
$pages = max(1, (int)ceil($total / $per));
if ($page > $pages) {
    mf_bad_request("There is no page $page: the lines shown fill $pages.");
}
echo '<p id="log-count">', $total, ' matching ', $total === 1 ? 'line' : 'lines', ', newest first.</p>';
$link = fn(int $p) => 'logs.php?' . http_build_query(['view' => 'access', 'file' => $file] + $filters
    + ['per' => $per, 'page' => $p]);
echo '<p class="pager">';
if ($page > 1) {
    echo '<a href="', h($link($page - 1)), '" id="newer">Newer</a>';
}
echo '<span>Page ', $page, ' of ', $pages, '</span>';
if ($page < $pages) {
    echo '<a href="', h($link($page + 1)), '" id="older">Older</a>';
}
echo '</p>';
echo '<table class="grid" id="access-log"><tr><th>Time</th><th>Client</th><th>User</th><th>Bytes</th><th>Duration</th>',
    '<th>Status</th><th>Method</th><th>Host</th><th>URL</th><th>Cache</th></tr>';
foreach ($records as $r) {
    echo '<tr class="log-line"><td>', h(date('Y-m-d H:i:s', $r['time'])), '</td><td>',
        $r['fromPeer'] ? '<span class="hint">peer</span> ' : '', h($r['client']), '</td><td>', h($r['user']),
        '</td><td class="num bytes">', $r['bytes'], $r['incomplete'] ? ' <span class="warn">incomplete</span>' : '',
        '</td><td class="num">', h(sprintf('%.3f s', $r['duration'])), '</td><td class="num status">', $r['status'],
        '</td><td>', h($r['method']), '</td><td class="host">', h($r['host']),
        $r['viaPeer'] ? ' <span class="hint">via ' . h($r['destination']) . '</span>' : '', '</td><td class="url">',
        h($r['url']), '</td><td>', h($r['cache']), '</td></tr>';
}
echo '</table>';
mf_page_end();
