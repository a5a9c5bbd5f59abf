<?php
// One save of config.php: build, refuse what would not read back, ask the
// proxy's own check on a copy, write under the lock.

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/daemon.php';

// Returns [ok, message, proxy messages (list or null)]. $base is the
// mf_current_config() the change was made on: the file is edited in place
// (comments and layout stay) and refused when it changed meanwhile or does
// not read cleanly.
function mf_save_config(array $base, array $settings, array $rules, ?array $origins = null): array
{
    if ($base['problems']) {
        return [false, 'Nothing was saved: ' . mf_config_file_name() . ' does not read cleanly. Repair it as text first.',
            null];
    }
    $now = mf_config_load(mf_cache_file('config.php'));
    if (($now ?? '') !== $base['text']) {
        return [false, 'Nothing was saved: ' . mf_config_file_name() . ' changed since this page was shown. Look again.',
            null];
    }
    $text = null;
    if (trim($base['text']) !== '') {
        [$text] = mf_config_edit($base['text'], $base, $settings, $rules, $origins);
    }
    // A file too bare to edit in place (none yet, or no array) is written anew.
    $why = null;
    if ($text === null) {
        [$text, $why] = mf_config_build($settings, $base['extra'], $rules);
    }
    if ($text === null) {
        return [false, 'Nothing was saved: ' . $why . '.', null];
    }
    $messages = mf_test_config($text);
    $error = mf_config_store(mf_cache_file('config.php'), $text);
    if ($error !== null) {
        return [false, 'Nothing was saved: ' . $error . '.', $messages];
    }
    return [true, 'Saved. The proxy reads the new file within 5 seconds.', $messages];
}

// The whole text typed into the repair box: kept only when the front end and
// the proxy's own check both read it without a word. $version is the sha1
// of the file the text was made from. Returns [ok, message, proxy messages
// (list or null)].
function mf_save_config_text(string $text, string $version): array
{
    if (!hash_equals(sha1(mf_config_load(mf_cache_file('config.php')) ?? ''), $version)) {
        return [false, 'Nothing was saved: ' . mf_config_file_name() . ' changed since this page was shown. Look again.',
            null];
    }
    if (str_contains($text, "\0")) {
        return [false, 'Nothing was saved: the text contains a NUL character.', null];
    }
    $config = mf_config_parse($text);
    if ($config['problems']) {
        return [false, 'Nothing was saved: the text does not read cleanly. ' . implode(' ', $config['problems']), null];
    }
    $messages = mf_test_config($text);
    if ($messages === null) {
        return [false, 'Nothing was saved: the proxy\'s own check could not be run.', null];
    }
    if ($messages !== []) {
        return [false, 'Nothing was saved: the proxy reports problems in the text.', $messages];
    }
    $error = mf_config_store(mf_cache_file('config.php'), $text);
    if ($error !== null) {
        return [false, 'Nothing was saved: ' . $error . '.', $messages];
    }
    return [true, 'Saved. The proxy reads the new file within 5 seconds.', $messages];
}

function mf_config_file_name(): string
{
    return mf_cache_file('config.php');
}

// For the pages that save config.php: when the file does not read cleanly,
// what is wrong (with its line), the text itself and the way to repair it.
// Returns whether the file is broken, so that the page offers no Save.
function mf_show_broken_config(array $config, bool $repairLink = true): bool
{
    if (!$config['problems']) {
        return false;
    }
    echo '<div class="error" id="config-broken"><p>', h(mf_config_file_name()), ' does not read cleanly, so the proxy ',
        'keeps the last good configuration', $repairLink ? ' and nothing can be saved here until the file is repaired' : '',
        ':</p><ul id="config-problems">';
    foreach ($config['problems'] as $p) {
        echo '<li>', h($p), '</li>';
    }
    echo '</ul>', $repairLink ? '<p><a href="configtext.php" id="repair-link">Repair the file as text</a></p>' : '',
        '</div>';
    mf_show_config_text($config['text'], mf_config_problem_lines($config));
    return true;
}

// Line numbers named by the problems.
function mf_config_problem_lines(array $config): array
{
    $lines = [];
    foreach ($config['problems'] as $p) {
        if (preg_match('/^Line (\d+):/', $p, $m)) {
            $lines[(int)$m[1]] = true;
        }
    }
    return $lines;
}

// The raw text with line numbers, the lines in $marked set off.
function mf_show_config_text(string $text, array $marked): void
{
    echo '<pre class="log config-text" id="config-text">';
    $lines = explode("\n", $text);
    if (end($lines) === '') {
        array_pop($lines);  // the line end of the last line
    }
    foreach ($lines as $n => $line) {
        $no = $n + 1;
        echo '<span class="line', isset($marked[$no]) ? ' bad' : '', '" data-line="', $no, '">',
            str_pad((string)$no, 5, ' ', STR_PAD_LEFT), '  ', h($line), "</span>\n";
    }
    echo '</pre>';
}

// Settings in the file's order of the form, with any the form does not know
// (from a newer proxy) kept behind them.
function mf_all_settings(array $config, array $known): array
{
    foreach ($config['settings'] as $key => $value) {
        if (!array_key_exists($key, $known)) {
            $known[$key] = $value;
        }
    }
    return $known;
}

function mf_show_proxy_messages(?array $messages): void
{
    if ($messages === null) {
        echo '<p class="warn" id="proxy-check-unavailable">The proxy\'s own check could not be run.</p>';
    } elseif ($messages === []) {
        echo '<p class="ok" id="proxy-check-clean">The proxy finds no problem in the configuration.</p>';
    } else {
        echo '<p>The proxy reports:</p><ul class="messages" id="proxy-messages">';
        foreach ($messages as $m) {
            echo '<li>', h($m), '</li>';
        }
        echo '</ul>';
    }
}
