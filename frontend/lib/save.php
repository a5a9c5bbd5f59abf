<?php
// One save of config.php: build, refuse what would not read back, ask the
// proxy's own check on a copy, write under the lock.

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/daemon.php';

// Returns [ok, message, proxy messages (list or null)].
function mf_save_config(array $settings, array $extra, array $rules): array
{
    [$text, $why] = mf_config_build($settings, $extra, $rules);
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
