<?php
// config.php as the proxy sees it: a stream of quoted strings and
// parentheses. The reader below walks the file exactly as the proxy does, so
// what the pages show is what the proxy uses; the writer produces a layout
// that reads back identically and refuses anything that would not.

const MF_TOKEN_LIMIT = 8194;  // longest string the proxy reads; a longer one ends its read

// Settings the proxy knows, with their defaults (null: none) and kind.
const MF_SETTINGS = [
    'port' => ['int', '8080'],
    'pid_file' => ['text', null],
    'ourUrl' => ['text', null],
    'timeOutSeconds' => ['int', '60'],
    'dataTimeOutSeconds' => ['int', '300'],
    'idleTimeOutSeconds' => ['int', '120'],
    'maxCacheMegs' => ['int', '500'],
    'maxLogFileSize' => ['int', '5000000'],
    'maxLogRotate' => ['int', '5'],
    'userAuthCmd' => ['text', null],
    'anonProxy' => ['int', '0'],
    'anonPort' => ['int', '0'],
    'anonProxyHomeBase' => ['text', null],
    'anonProxyTimeout' => ['int', '15'],
    'anonProxyMaxFails' => ['int', '3'],
    'anonProxyFailAbort' => ['int', '0'],
    'anonProxyBlockIntranet' => ['int', '0'],
];

const MF_CONDITION_TYPES = ['Host', 'Url', 'Url Path', 'Url Regex', 'User IP', 'Dest IP', 'Mac Address',
    'Time', 'Day of Week', 'Port', 'Label', 'User Auth'];
const MF_OPERATORS = ['is', 'is not'];
const MF_ACTIONS = ['Block', 'Allow', 'No Proxy', 'Admin', 'No cache', 'Anon', 'Url Redirect', 'Other Proxy',
    'Label', 'And..'];

// The proxy's tokens of the text, one [text, depth] at a time, with
// [null, depth] after each closing parenthesis. Stops where the proxy stops
// (end of text, unterminated string, over-long string).
function mf_config_tokens(string $text, array &$problems): \Generator
{
    $depth = 0;
    $n = strlen($text);
    $i = 0;
    while ($i < $n) {
        // Everything but quotes and parentheses is skipped outside strings.
        $i += strcspn($text, "()'\"", $i);
        if ($i >= $n) {
            break;
        }
        $ch = $text[$i++];
        if ($ch === '(') {
            $depth++;
            continue;
        }
        if ($ch === ')') {
            $depth--;
            if ($depth < 0) {
                $problems[] = 'A closing parenthesis has no opening one.';
            }
            yield [null, $depth];  // marks the depth change for the access block
            continue;
        }
        $quote = $ch;
        $value = '';
        $closed = false;
        while (true) {
            $run = strcspn($text, $quote . '\\', $i);
            $value .= substr($text, $i, $run);
            $i += $run;
            if (strlen($value) > MF_TOKEN_LIMIT || $i >= $n) {
                break;
            }
            if ($text[$i] === $quote) {
                $i++;
                $closed = true;
                break;
            }
            // A backslash keeps the next character, whatever it is.
            if ($i + 1 >= $n) {
                $i = $n;
                break;
            }
            $value .= $text[$i + 1];
            $i += 2;
        }
        if (!$closed || strlen($value) > MF_TOKEN_LIMIT) {
            $problems[] = strlen($value) > MF_TOKEN_LIMIT
                ? 'A string longer than ' . MF_TOKEN_LIMIT . ' bytes ends the file for the proxy.'
                : 'A string is not closed: the proxy ignores the rest of the file.';
            return;
        }
        yield [$value, $depth];
    }
}

// Reads the text as the proxy does. Result:
//   settings: key => value for every setting the file names (last one wins)
//   order:    setting keys in the order the file names them
//   extra:    other strings outside the rule block, in order (kept on save)
//   rules:    [['conditions' => [[type, op, value], ...], 'action' => .., 'argument' => ..], ...]
//             (op, value, action, argument are null where the file ended first)
//   problems: notes on the file's form
function mf_config_parse(string $text): array
{
    $problems = [];
    $settings = [];
    $order = [];
    $extra = [];
    $rules = [];
    $accessDepth = -1;
    $conditionDepth = null;
    $currentRule = -1;
    $conditionAt = null;  // [rule index, condition index]
    $pendingKey = null;   // a setting key waiting for its value, the next string wherever it stands
    foreach (mf_config_tokens($text, $problems) as [$value, $depth]) {
        if ($value === null) {
            if ($accessDepth !== -1 && $depth < $accessDepth) {
                $accessDepth = -1;
            }
            continue;
        }
        if ($pendingKey !== null) {
            $settings[$pendingKey] = $value;
            unset($order[$pendingKey]);
            $order[$pendingKey] = true;
            $pendingKey = null;
            continue;
        }
        if ($accessDepth === -1) {
            if ($value === 'access') {
                $accessDepth = $depth + 1;
            } elseif (array_key_exists($value, MF_SETTINGS)) {
                $pendingKey = $value;
            } else {
                $extra[] = $value;
            }
            continue;
        }
        if ($currentRule === -1) {
            $conditionDepth = $depth;
        }
        if ($currentRule === -1 || $rules[$currentRule]['argument'] !== null) {
            $rules[] = ['conditions' => [], 'action' => null, 'argument' => null];
            $currentRule = count($rules) - 1;
        }
        if ($depth !== $conditionDepth) {
            if ($rules[$currentRule]['action'] === null) {
                $rules[$currentRule]['action'] = $value;
            } else {
                $rules[$currentRule]['argument'] = $value;
            }
            continue;
        }
        if ($conditionAt === null || $rules[$conditionAt[0]]['conditions'][$conditionAt[1]][2] !== null) {
            $rules[$currentRule]['conditions'][] = [null, null, null];
            $conditionAt = [$currentRule, count($rules[$currentRule]['conditions']) - 1];
        }
        $cond = &$rules[$conditionAt[0]]['conditions'][$conditionAt[1]];
        if ($cond[0] === null) {
            $cond[0] = $value;
        } elseif ($cond[1] === null) {
            $cond[1] = $value;
        } else {
            $cond[2] = $value;
        }
        unset($cond);
    }
    return ['settings' => $settings, 'order' => array_keys($order), 'extra' => $extra, 'rules' => $rules,
        'problems' => $problems];
}

// The value a setting has for a proxy started with this file.
function mf_setting(array $config, string $key): ?string
{
    return $config['settings'][$key] ?? MF_SETTINGS[$key][1] ?? null;
}

// Why a value cannot stand in the file, or null when it can.
function mf_config_value_problem(string $value): ?string
{
    if (strlen($value) > MF_TOKEN_LIMIT) {
        return 'is longer than ' . MF_TOKEN_LIMIT . ' bytes';
    }
    if (strpos($value, "\0") !== false) {
        return 'contains a NUL character';
    }
    return null;
}

function mf_config_quote(string $value): string
{
    return "'" . strtr($value, ['\\' => '\\\\', "'" => "\\'"]) . "'";
}

// Builds the file text for the given settings (key => value, null or absent
// to leave a text setting out), extra strings and rules. Returns [text, null]
// or [null, reason] when the result would not read back as given. Lean on
// memory: block lists bring rule counts in the hundred thousands.
function mf_config_build(array $settings, array $extra, array $rules): array
{
    $refuse = function ($value, string $where): ?string {
        if (!is_string($value)) {
            return "a value of $where is not text";
        }
        $why = mf_config_value_problem($value);
        return $why === null ? null : "$where $why";
    };
    $out = "<?php\n"
        . "/*\n"
        . " * marrowfen configuration, written by the web front end and read by the\n"
        . " * proxy at start-up and again whenever this file changes. The proxy reads\n"
        . " * only the quoted strings and the parentheses: settings are pairs of\n"
        . " * strings, key then value; the rules are the strings inside the\n"
        . " * parentheses after the key access. Comments here use neither.\n"
        . " */\n"
        . "\$config = array(\n";
    $wanted = [];
    $extraWanted = [];
    foreach ($settings as $key => $value) {
        if ($value === null) {
            continue;
        }
        $key = (string)$key;
        $value = (string)$value;
        if (($why = $refuse($key, 'a setting name') ?? $refuse($value, "setting $key")) !== null) {
            return [null, $why];
        }
        $out .= '    ' . mf_config_quote($key) . ' => ' . mf_config_quote($value) . ",\n";
        if (array_key_exists($key, MF_SETTINGS)) {
            $wanted[$key] = $value;
        } else {
            array_push($extraWanted, $key, $value);
        }
    }
    if ($extra) {
        $out .= "    // Strings the proxy does not know, kept as they were.\n";
        $extra = array_values($extra);
        for ($i = 0; $i < count($extra); $i += 2) {
            if (($why = $refuse($extra[$i], 'a kept string') ?? (isset($extra[$i + 1])
                    ? $refuse($extra[$i + 1], 'a kept string') : null)) !== null) {
                return [null, $why];
            }
            $out .= '    ' . mf_config_quote($extra[$i]);
            if ($i + 1 < count($extra)) {
                $out .= ' => ' . mf_config_quote($extra[$i + 1]);
            }
            $out .= ",\n";
        }
        array_push($extraWanted, ...$extra);
    }
    $out .= "    'access' => array(\n";
    $r = 0;
    foreach ($rules as $rule) {
        $r++;
        if (count($rule['conditions']) === 0) {
            return [null, "rule $r has no condition"];
        }
        $out .= "        array(\n";
        foreach ($rule['conditions'] as $cond) {
            if (count($cond) !== 3 || in_array(null, $cond, true)) {
                return [null, "rule $r has an unfinished condition"];
            }
            $parts = [];
            foreach ($cond as $v) {
                if (($why = $refuse($v, "rule $r")) !== null) {
                    return [null, $why];
                }
                $parts[] = mf_config_quote($v);
            }
            $out .= '            array(' . implode(', ', $parts) . "),\n";
        }
        if ($rule['action'] === null || $rule['argument'] === null) {
            return [null, "rule $r has no action or no argument"];
        }
        if (($why = $refuse($rule['action'], "rule $r") ?? $refuse($rule['argument'], "rule $r")) !== null) {
            return [null, $why];
        }
        $out .= '            ' . mf_config_quote($rule['action']) . ', ' . mf_config_quote($rule['argument']) . ",\n"
            . "        ),\n";
    }
    $out .= "    ),\n);\n?>\n";

    // The proxy and PHP must both read back exactly what was asked for.
    $back = mf_config_parse($out);
    ksort($wanted);
    ksort($back['settings']);
    if ($back['settings'] !== $wanted || $back['extra'] !== $extraWanted || $back['problems']
        || count($back['rules']) !== count($rules)) {
        return [null, 'the file would not read back as written'];
    }
    $i = 0;
    foreach ($rules as $rule) {
        $got = $back['rules'][$i++];
        if ($got['action'] !== $rule['action'] || $got['argument'] !== $rule['argument']
            || $got['conditions'] !== array_values(array_map('array_values', $rule['conditions']))) {
            return [null, 'the file would not read back as written'];
        }
    }
    unset($back);
    // PHP's own check; its token list costs far more memory than the file,
    // so very large files rely on the read-back above alone.
    if (strlen($out) <= 2000000) {
        try {
            token_get_all($out, TOKEN_PARSE);
        } catch (\ParseError $e) {
            return [null, 'the file would not be valid PHP'];
        }
    }
    return [$out, null];
}

// Writes the text to the file under an exclusive lock held for the whole
// write, and makes sure the modification time grows so that the proxy reads
// it even when an earlier save fell in the same second.
function mf_config_store(string $path, string $text): ?string
{
    clearstatcache(true, $path);
    $before = @filemtime($path);
    $fh = @fopen($path, 'c');
    if ($fh === false) {
        return 'cannot open ' . $path . ' for writing';
    }
    if (!flock($fh, LOCK_EX)) {
        fclose($fh);
        return 'cannot lock ' . $path;
    }
    $ok = ftruncate($fh, 0) && fwrite($fh, $text) === strlen($text) && fflush($fh);
    if ($ok) {
        clearstatcache(true, $path);
        $after = filemtime($path);
        if ($before !== false && $after !== false && $after <= $before) {
            touch($path, $before + 1);
        }
    }
    flock($fh, LOCK_UN);
    fclose($fh);
    return $ok ? null : 'writing ' . $path . ' failed';
}

// Reads the file under a shared lock, so a half-written file is never seen.
function mf_config_load(string $path): ?string
{
    $fh = @fopen($path, 'r');
    if ($fh === false) {
        return null;
    }
    flock($fh, LOCK_SH);
    $text = stream_get_contents($fh);
    flock($fh, LOCK_UN);
    fclose($fh);
    return $text === false ? null : $text;
}
