<?php
// The access rules in file order: add, edit, delete, move.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/rules.php';
require_once __DIR__ . '/lib/save.php';

mf_require_admin();

function mf_rules_version(): string
{
    return sha1((string)mf_config_load(mf_cache_file('config.php')));
}

$formErrors = [];
$formRule = null;
$editIndex = ($_GET['edit'] ?? '') === '' ? null : mf_query_int('edit', 0, 0, 1000000000);

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $config = mf_current_config();
    $rules = $config['rules'];
    $origins = array_keys($rules);  // which rule of the file each one is, so its comments go with it
    $op = (string)($_POST['op'] ?? '');
    $index = preg_match('/^\d+$/', (string)($_POST['index'] ?? '')) ? (int)$_POST['index'] : -1;
    $result = null;
    if (!hash_equals(mf_rules_version(), (string)($_POST['version'] ?? ''))) {
        $result = [false, 'The configuration changed since this page was shown; nothing was saved. Look again.', null];
    } elseif ($op === 'save') {
        [$rule, $formErrors] = mf_rule_from_form($_POST);
        if (!$formErrors) {
            if ($index >= 0 && $index < count($rules)) {
                $rules[$index] = $rule;
            } else {
                $rules[] = $rule;
                $origins[] = null;
            }
        } else {
            $formRule = $rule;
            $editIndex = $index >= 0 ? $index : null;
        }
    } elseif ($index < 0 || $index >= count($rules)) {
        $result = [false, 'There is no such rule.', null];
    } elseif ($op === 'delete') {
        array_splice($rules, $index, 1);
        array_splice($origins, $index, 1);
    } elseif ($op === 'up' && $index > 0) {
        [$rules[$index - 1], $rules[$index]] = [$rules[$index], $rules[$index - 1]];
        [$origins[$index - 1], $origins[$index]] = [$origins[$index], $origins[$index - 1]];
    } elseif ($op === 'down' && $index < count($rules) - 1) {
        [$rules[$index + 1], $rules[$index]] = [$rules[$index], $rules[$index + 1]];
        [$origins[$index + 1], $origins[$index]] = [$origins[$index], $origins[$index + 1]];
    } elseif (!in_array($op, ['up', 'down'], true)) {
        $result = [false, 'Unknown request.', null];
    }
    if (!$formErrors) {
        if ($result === null) {
            $result = mf_save_config($config, $config['settings'], $rules, $origins);
        }
        $_SESSION['flash'] = $result;
        parse_str((string)($_POST['back'] ?? ''), $back);
        $back = array_filter(['find' => is_string($back['find'] ?? null) ? $back['find'] : '',
            'page' => (int)($back['page'] ?? 0)]);
        header('Location: rules.php' . ($back ? '?' . http_build_query($back) : ''), true, 303);
        exit;
    }
}

$config = mf_current_config();
$rules = $config['rules'];
$version = mf_rules_version();
$pageNo = mf_query_int('page', 1, 1, 1000000000);
if ($editIndex !== null && !isset($rules[$editIndex])) {
    mf_bad_request("There is no rule $editIndex to edit: the rules are numbered from 0 to " . (count($rules) - 1) . '.');
}
$backQuery = http_build_query(['find' => is_string($_GET['find'] ?? null) ? $_GET['find'] : '', 'page' => $pageNo]);
$backField = '<input type="hidden" name="back" value="' . h($backQuery) . '">';
mf_page_start('Access rules', true);
$messages = false;
if (isset($_SESSION['flash'])) {
    // A flash left by another page carries no check of the proxy.
    [$good, $text, $messages] = $_SESSION['flash'] + [2 => false];
    unset($_SESSION['flash']);
    mf_flash($good ? $text : null, $good ? null : $text);
}
if (mf_show_broken_config($config)) {
    mf_page_end();
    exit;
}
echo '<p class="hint">Rules are tried from the top for every request. A rule applies when any of its conditions ',
    'holds; a rule whose action is And.. joins the next one, and the whole group applies only when each of them ',
    'does.</p>';

$hidden = fn(int $i, string $op) => '<form method="post" action="rules.php" class="inline">' . mf_csrf_field() . $backField
    . '<input type="hidden" name="version" value="' . h($version) . '"><input type="hidden" name="index" value="'
    . $i . '"><button type="submit" name="op" value="' . h($op) . '" class="rule-' . h($op) . '" data-index="' . $i
    . '">' . h(['up' => 'Up', 'down' => 'Down', 'delete' => 'Delete'][$op]) . '</button></form>';

// Long block lists are shown a page of groups at a time, or those that
// contain the text looked for.
const MF_GROUPS_PER_PAGE = 200;
$find = is_string($_GET['find'] ?? null) ? $_GET['find'] : '';
$groups = mf_rule_groups($rules);
if ($find !== '') {
    $groups = array_values(array_filter($groups, function (array $group) use ($rules, $find) {
        foreach ($group as $i) {
            $texts = [$rules[$i]['action'] ?? '', $rules[$i]['argument'] ?? ''];
            foreach ($rules[$i]['conditions'] as $cond) {
                $texts[] = implode(' ', array_map('strval', $cond));
            }
            foreach ($texts as $t) {
                if (stripos((string)$t, $find) !== false) {
                    return true;
                }
            }
        }
        return false;
    }));
}
$pages = max(1, (int)ceil(count($groups) / MF_GROUPS_PER_PAGE));
if ($pageNo > $pages) {
    mf_bad_request("There is no page $pageNo: the rules shown fill $pages.");
}
$shown = array_slice($groups, ($pageNo - 1) * MF_GROUPS_PER_PAGE, MF_GROUPS_PER_PAGE);
if (count($rules) > MF_GROUPS_PER_PAGE || $find !== '') {
    $link = fn(int $p) => 'rules.php?' . http_build_query(['find' => $find, 'page' => $p]);
    echo '<form method="get" action="rules.php" class="pager"><label>Find <input type="text" name="find" value="',
        h($find), '"></label> <button type="submit">Show</button> <span id="rule-count">', count($rules),
        ' rules</span>';
    if ($pageNo > 1) {
        echo ' <a href="', h($link($pageNo - 1)), '" id="earlier-rules">Earlier rules</a>';
    }
    echo ' <span>Page ', $pageNo, ' of ', $pages, '</span>';
    if ($pageNo < $pages) {
        echo ' <a href="', h($link($pageNo + 1)), '" id="later-rules">Later rules</a>';
    }
    echo '</form>';
}

if (!$rules) {
    echo '<p id="no-rules">There are no rules: every request is allowed.</p>';
} else {
    echo '<table class="grid" id="rules"><tr><th>#</th><th>Type</th><th>Operator</th><th>Value</th><th>Action</th>',
        '<th>Argument</th><th></th></tr>';
    foreach ($shown as $group) {
        foreach ($group as $pos => $i) {
            $rule = $rules[$i];
            $conds = $rule['conditions'] ?: [[null, null, null]];
            $span = count($conds);
            foreach ($conds as $c => $cond) {
                $cls = [];
                if ($c === 0) {
                    $cls[] = $pos === 0 ? 'group-start' : 'group-member';
                }
                echo '<tr class="', implode(' ', $cls), '" data-rule="', $i, '">';
                if ($c === 0) {
                    echo '<td rowspan="', $span, '">', $i + 1, count($group) > 1 ? '<br><span class="hint">group</span>' : '',
                        '</td>';
                }
                foreach ([0, 1, 2] as $k) {
                    $v = $cond[$k] ?? null;
                    $known = $k === 0 ? in_array($v, MF_CONDITION_TYPES, true) : ($k === 1 ? in_array($v, MF_OPERATORS, true) : true);
                    echo '<td class="cond-', ['type', 'op', 'value'][$k], $k === 2 ? ' url' : '', '">',
                        $v === null ? '<i>missing</i>' : h($v), !$known && $v !== null ? ' <span class="error">unknown</span>' : '', '</td>';
                }
                if ($c === 0) {
                    $knownAction = in_array($rule['action'], MF_ACTIONS, true) || str_starts_with((string)$rule['action'], 'And');
                    echo '<td rowspan="', $span, '" class="action">', $rule['action'] === null ? '<i>missing</i>' : h($rule['action']),
                        $knownAction || $rule['action'] === null ? '' : ' <span class="error">unknown: never applies</span>', '</td>',
                        '<td rowspan="', $span, '" class="argument url">', $rule['argument'] === null ? '<i>missing</i>' : h($rule['argument']), '</td>',
                        '<td rowspan="', $span, '"><a href="rules.php?edit=', $i, '&amp;', h($backQuery), '#rule-form" class="rule-edit" data-index="', $i, '">Edit</a> ',
                        $hidden($i, 'up'), ' ', $hidden($i, 'down'), ' ', $hidden($i, 'delete'), '</td>';
                }
                echo '</tr>';
            }
        }
    }
    echo '</table>';
}

// The form for a new rule or the one being edited.
$editing = $editIndex !== null && isset($rules[$editIndex]);
$rule = $formRule ?? ($editing ? $rules[$editIndex] : ['conditions' => [], 'action' => 'Block', 'argument' => '']);
echo '<h2 id="rule-form">', $editing ? 'Edit rule ' . ($editIndex + 1) : 'Add a rule', '</h2>';
foreach ($formErrors as $e) {
    echo '<p class="error form-error">', h($e), '</p>';
}
echo '<form method="post" action="rules.php" id="rule-editor">', mf_csrf_field(), $backField,
    '<input type="hidden" name="version" value="', h($version), '">',
    '<input type="hidden" name="index" value="', $editing ? $editIndex : '', '">',
    '<table class="grid"><tr><th>Condition type</th><th>Operator</th><th>Value</th></tr>';
$rows = array_values($rule['conditions']);
$rows = array_merge($rows, array_fill(0, max(2, 4 - count($rows)), ['', 'is', '']));
$select = function (string $name, array $options, ?string $chosen, ?string $blank = null) {
    $out = '<select name="' . h($name) . '">';
    if ($blank !== null) {
        $out .= '<option value="">' . h($blank) . '</option>';
    }
    if ($chosen !== null && $chosen !== '' && !in_array($chosen, $options, true)) {
        $out .= '<option value="' . h($chosen) . '" selected>' . h($chosen) . ' (unknown)</option>';
    }
    foreach ($options as $o) {
        $out .= '<option value="' . h($o) . '"' . ($o === $chosen ? ' selected' : '') . '>' . h($o) . '</option>';
    }
    return $out . '</select>';
};
foreach ($rows as $n => $cond) {
    echo '<tr class="condition-row"><td>', $select("type[$n]", MF_CONDITION_TYPES, $cond[0] ?? '', '(none)'), '</td><td>',
        $select("oper[$n]", MF_OPERATORS, $cond[1] ?? 'is'), '</td><td><input type="text" class="wide" name="value[',
        $n, ']" value="', h($cond[2] ?? ''), '"></td></tr>';
}
echo '</table><p><label>Action ', $select('action', MF_ACTIONS, $rule['action']), '</label> ',
    '<label>Argument <input type="text" class="wide" name="argument" value="', h($rule['argument'] ?? ''), '"></label></p>',
    '<p class="hint">The argument is the page text for Block, the target for Url Redirect, the name for Label; ',
    'other actions ignore it. Empty condition rows are left out.</p>',
    '<p><button type="submit" name="op" value="save" id="save-rule">', $editing ? 'Save rule' : 'Add rule', '</button>',
    $editing ? ' <a href="rules.php">Cancel</a>' : '', '</p></form>';

echo '<h2>The proxy\'s check</h2>';
mf_show_proxy_messages($messages !== false ? $messages : mf_test_config($config['text']));
mf_page_end();
