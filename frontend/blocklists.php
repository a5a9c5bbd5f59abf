<?php
// Block lists: imported, replaced and removed as one by their label, with
// the marrowfen-blocklist command beside the proxy.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/daemon.php';
require_once __DIR__ . '/lib/save.php';

mf_require_admin();

function mf_blocklist_binary(): string
{
    return mf_program_dir() . '/marrowfen-blocklist';
}

// Runs the command with its arguments (an array, no shell): [status, output].
function mf_blocklist(array $args): array
{
    [$status, $out, $err] = mf_run(array_merge([mf_blocklist_binary(), '-c', mf_cache_file('config.php')], $args),
        mf_program_dir(), 60.0);
    return [$status, trim($out . ($err !== '' ? "\n" . $err : ''))];
}

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $label = is_string($_POST['label'] ?? null) ? trim($_POST['label']) : '';
    $op = (string)($_POST['op'] ?? '');
    $result = null;
    if (mf_current_config()['problems']) {
        $result = [false, 'Nothing was changed: ' . mf_config_file_name() . ' does not read cleanly. Repair it as text '
            . 'first.'];
    } elseif (!preg_match('/^[A-Za-z0-9._-]{1,64}$/', $label)) {
        $result = [false, 'A label is 1 to 64 letters, digits, ".", "_" or "-".'];
    } elseif ($op === 'remove') {
        [$status, $text] = mf_blocklist(['remove', $label]);
        $result = [$status === 0, $text];
    } elseif ($op === 'import') {
        $list = null;
        if (isset($_FILES['file']) && is_array($_FILES['file']) && ($_FILES['file']['error'] ?? 1) === UPLOAD_ERR_OK
            && is_uploaded_file($_FILES['file']['tmp_name'])) {
            $list = $_FILES['file']['tmp_name'];
        } elseif (is_string($_POST['names'] ?? null) && trim($_POST['names']) !== '') {
            $list = tempnam(sys_get_temp_dir(), 'mf-list-');
            file_put_contents($list, $_POST['names']);
        }
        if ($list === null) {
            $result = [false, 'Give the list as a file or paste the names.'];
        } else {
            [$status, $text] = mf_blocklist(['import', $label, $list]);
            $result = [$status === 0, $text];
            if (!isset($_FILES['file']) || $list !== ($_FILES['file']['tmp_name'] ?? null)) {
                @unlink($list);
            }
        }
    } else {
        $result = [false, 'Unknown request.'];
    }
    $_SESSION['flash'] = $result;
    header('Location: blocklists.php', true, 303);
    exit;
}

mf_page_start('Block lists', true);
if (isset($_SESSION['flash'])) {
    [$good, $text] = $_SESSION['flash'];
    unset($_SESSION['flash']);
    echo '<pre class="log ', $good ? 'ok' : 'error', '" id="', $good ? 'flash-ok' : 'flash-error', '">', h($text), '</pre>';
}
if (!is_file(mf_blocklist_binary())) {
    echo '<p class="error" id="no-command">The command ', h(mf_blocklist_binary()), ' is not there: build it with the ',
        'proxy.</p>';
    mf_page_end();
    exit;
}
if (mf_show_broken_config(mf_current_config())) {
    mf_page_end();
    exit;
}
[$status, $listing] = mf_blocklist(['list']);
echo '<p class="hint">Each name of a list becomes a Block rule for that host (and every name ending in it), after ',
    'your own rules, so an Allow rule above still wins. A list is replaced or removed as one by its label.</p>';
if ($status !== 0) {
    echo '<p class="error">', h($listing), '</p>';
} elseif ($listing === '') {
    echo '<p id="no-lists">No block list is imported.</p>';
} else {
    echo '<table class="grid" id="lists"><tr><th>Label</th><th>Names</th><th></th></tr>';
    foreach (preg_split('/\r?\n/', $listing) as $line) {
        $parts = preg_split('/\s+/', trim($line));
        if (count($parts) < 2) {
            continue;
        }
        echo '<tr data-label="', h($parts[0]), '"><td>', h($parts[0]), '</td><td class="num">', h($parts[1]),
            '</td><td><form method="post" action="blocklists.php" class="inline">', mf_csrf_field(),
            '<input type="hidden" name="label" value="', h($parts[0]), '"><button type="submit" name="op" ',
            'value="remove" class="list-remove">Remove</button></form></td></tr>';
    }
    echo '</table>';
}
echo '<h2>Import or replace a list</h2><form method="post" action="blocklists.php" enctype="multipart/form-data" ',
    'id="import-form">', mf_csrf_field(), '<p><label>Label <input type="text" name="label" id="list-label" size="20" ',
    'required></label></p><p><label>File (hosts format or one name per line) <input type="file" name="file"></label>',
    '</p><p><label>or the names <textarea name="names" id="list-names" rows="8" cols="60"></textarea></label></p>',
    '<p><button type="submit" name="op" value="import" id="import">Import</button></p></form>';
mf_page_end();
