<?php
// Every setting of config.php with its meaning and default.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/settings.php';
require_once __DIR__ . '/lib/save.php';

mf_require_admin();

$errors = [];
$posted = null;
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $posted = is_array($_POST['s'] ?? null) ? $_POST['s'] : [];
    [$settings, $errors] = mf_settings_from_form($posted);
    if (!$errors) {
        // Rules and everything else stay as the file has them now.
        $current = mf_current_config();
        $_SESSION['flash'] = mf_save_config($current, mf_all_settings($current, $settings), $current['rules']);
        header('Location: settings.php', true, 303);
        exit;
    }
}

$config = mf_current_config();
mf_page_start('Settings', true);
$messages = false;
if (isset($_SESSION['flash'])) {
    // A flash left by another page carries no check of the proxy.
    [$good, $text, $messages] = $_SESSION['flash'] + [2 => false];
    unset($_SESSION['flash']);
    mf_flash($good ? $text : null, $good ? null : $text);
}
if ($errors) {
    mf_flash(null, 'Nothing was saved: correct the fields marked below.');
}
if (!is_file(mf_cache_file('config.php'))) {
    echo '<p class="warn">There is no ', h(mf_cache_file('config.php')), ' yet: saving creates it.</p>';
}
if (mf_show_broken_config($config)) {
    mf_page_end();
    exit;
}

echo '<form method="post" action="settings.php" id="settings-form">', mf_csrf_field(),
    '<table class="grid settings"><tr><th>Setting</th><th>Value</th><th>Meaning</th><th>Default</th></tr>';
foreach (MF_SETTING_INFO as $key => $info) {
    [$label, $kind, $meaning] = $info;
    $value = $posted !== null ? (string)($posted[$key] ?? '') : (string)($config['settings'][$key] ?? MF_SETTINGS[$key][1] ?? '');
    $default = MF_SETTINGS[$key][1];
    $id = 'setting-' . $key;
    echo '<tr><td><label for="', h($id), '">', h($label), '</label><br><code class="hint">', h($key), '</code></td><td>';
    if ($kind === 'bool') {
        echo '<input type="hidden" name="s[', h($key), ']" value="0">',
            '<input type="checkbox" id="', h($id), '" name="s[', h($key), ']" value="1"',
            (int)$value !== 0 ? ' checked' : '', '>';
    } else {
        $wide = in_array($kind, ['url', 'text', 'proxies', 'address', 'ranges', 'loopback'], true);
        echo '<input type="text" id="', h($id), '" name="s[', h($key), ']" value="', h($value), '"',
            $wide ? ' class="wide"' : ' size="12"', isset($info[3]) ? ' inputmode="numeric"' : '', '>';
    }
    if (isset($errors[$key])) {
        echo '<div class="error field-error" data-key="', h($key), '">', h($label), ' ', h($errors[$key]), '</div>';
    }
    echo '</td><td class="hint">', h($meaning), '</td><td>',
        $default === null ? '<i>none</i>' : h($kind === 'bool' ? ($default === '0' ? 'off' : 'on') : $default),
        '</td></tr>';
}
echo '</table><p><button type="submit" id="save">Save</button> <a href="configtext.php" id="edit-text">Edit the file ',
    'as text</a></p></form>';

if ($config['extra']) {
    echo '<h2>Kept as they are</h2><p class="hint">Strings in the file that the proxy does not use; they are ',
        'written back unchanged.</p><ul id="kept">';
    foreach ($config['extra'] as $e) {
        echo '<li><code>', h($e), '</code></li>';
    }
    echo '</ul>';
}
echo '<h2>The proxy\'s check</h2>';
mf_show_proxy_messages($messages !== false ? $messages : mf_test_config($config['text']));
mf_page_end();
