<?php
// config.php as text: the way to repair a file that does not read cleanly,
// and to edit anything the forms do not offer.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/daemon.php';
require_once __DIR__ . '/lib/save.php';

mf_require_admin();

$result = null;
$posted = null;
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $posted = is_string($_POST['text'] ?? null) ? $_POST['text'] : '';
    // Browsers send a text area's lines with CR LF.
    $posted = str_replace("\r\n", "\n", $posted);
    $result = mf_save_config_text($posted, is_string($_POST['version'] ?? null) ? $_POST['version'] : '');
    if ($result[0]) {
        $_SESSION['flash'] = $result;
        header('Location: configtext.php', true, 303);
        exit;
    }
}

$config = mf_current_config();
mf_page_start('Configuration file', true);
if (isset($_SESSION['flash'])) {
    $result = $_SESSION['flash'] + [2 => null];
    unset($_SESSION['flash']);
}
if ($result !== null) {
    mf_flash($result[0] ? $result[1] : null, $result[0] ? null : $result[1]);
    if ($result[2]) {
        mf_show_proxy_messages($result[2]);
    }
}
mf_show_broken_config($config, false);
echo '<p class="hint">The proxy reads only the quoted strings and the parentheses: a quote or a parenthesis in a ',
    'comment counts too. The text is saved only when it reads cleanly and the proxy\'s own check reports nothing.</p>',
    '<form method="post" action="configtext.php" id="text-form">', mf_csrf_field(),
    '<input type="hidden" name="version" value="', h(sha1($config['text'])), '">',
    // The line end after the tag is dropped by the parser, so the text keeps its first line.
    '<textarea name="text" id="config-edit" rows="30" cols="100" spellcheck="false">', "\n",
    h($posted ?? $config['text']), '</textarea>',
    '<p><button type="submit" id="save-text">Save the text</button></p></form>';
mf_page_end();
