<?php
// The operator's view: the members listed now and the totals.

declare(strict_types=1);

ini_set('display_errors', '0');
error_reporting(E_ALL);

require_once __DIR__ . '/../lib/registration.php';

function h(string|int $text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

function stamp(int $time): string
{
    return gmdate('Y-m-d H:i:s', $time) . ' UTC';
}

$settings = homebaseSettings();
$remote = (string)($_SERVER['REMOTE_ADDR'] ?? '');
if (!in_array($remote, $settings['statusAllow'], true)) {
    sendReply(refusal(403, 'no access', "status page refused to $remote"));
    exit;
}
$now = homebaseNow($settings);
try {
    $db = openStore($settings);
    $members = listMembers($db, $now, PHP_INT_MAX);
    $totals = readTotals($db);
    $db = null;
} catch (Throwable $e) {
    sendReply(refusal(503, 'database unavailable', 'status page failed: ' . storeError($e)));
    exit;
}

$rows = '';
foreach ($members as $m) {
    $rows .= '<tr><td>' . h($m['addr']) . '</td><td>' . h($m['port']) . '</td><td>' . h(stamp($m['registered']))
        . '</td><td>' . h(stamp($m['pinged'])) . '</td><td>' . h($m['registrations']) . "</td></tr>\n";
}
$listed = min(count($members), HOMEBASE_MAX_LISTED);
$page = '<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Home base status</title></head><body>
<h1>Home base status</h1>
<p>Home-base time: ' . h(stamp($now)) . '</p>
<table id="totals">
<tr><th>Members</th><td>' . h(count($members)) . '</td></tr>
<tr><th>Listed in each answer</th><td>' . h($listed) . '</td></tr>
<tr><th>Registrations</th><td>' . h($totals['registrations']) . '</td></tr>
<tr><th>Failed ping-backs</th><td>' . h($totals['pingFailures']) . '</td></tr>
<tr><th>Refused for too many registrations</th><td>' . h($totals['refused']) . '</td></tr>
</table>
<table id="members">
<tr><th>Address</th><th>Port</th><th>Last registration</th><th>Last ping-back</th><th>Registrations</th></tr>
' . $rows . '</table>
</body></html>
';
sendReply(['status' => 200, 'type' => 'text/html; charset=utf-8', 'body' => $page, 'log' => null]);
