<?php
// config.php as the proxy sees it: a stream of quoted strings and
// parentheses. The reader below walks the file exactly as the proxy does, so
// what the pages show is what the proxy uses; the writer produces a layout
// that reads back identically and refuses anything that would not.

const MF_TOKEN_LIMIT = 8194;  // longest string the proxy reads; a longer one ends its read

// Settings of the file with their defaults (null: none) and kind: the
// proxy's, and the front end's own ('word').
const MF_SETTINGS = [
    'port' => ['int', '8080'],
    'listenAddress' => ['text', null],
    'proxyProtocolFrom' => ['text', null],
    'pid_file' => ['text', null],
    'ourUrl' => ['text', null],
    'timeOutSeconds' => ['int', '60'],
    'dataTimeOutSeconds' => ['int', '300'],
    'idleTimeOutSeconds' => ['int', '120'],
    'maxConnectionsPerAddress' => ['int', '0'],
    'maxCacheMegs' => ['int', '500'],
    'memoryCacheMegs' => ['int', '64'],
    'memoryCacheMaxKB' => ['int', '256'],
    'maxLogFileSize' => ['int', '5000000'],
    'maxLogRotate' => ['int', '5'],
    'userAuthCmd' => ['text', null],
    'maxLoginCommands' => ['int', '8'],
    'socksBind' => ['int', '0'],
    'anonProxy' => ['int', '0'],
    'anonPort' => ['int', '0'],
    'anonProxyHomeBase' => ['text', null],
    'anonProxyTimeout' => ['int', '15'],
    'anonProxyMaxFails' => ['int', '3'],
    'anonProxyFailAbort' => ['int', '0'],
    'anonProxyBlockIntranet' => ['int', '0'],
    'loopbackTargets' => ['text', null],
    'pacFallbackDirect' => ['word', '0'],
    'pacProxies' => ['text', null],
    'workers' => ['text', '1'],
];

const MF_CONDITION_TYPES = ['Host', 'Url', 'Url Path', 'Url Regex', 'User IP', 'Dest IP', 'Mac Address',
    'Time', 'Day of Week', 'Port', 'Label', 'User Auth'];
const MF_OPERATORS = ['is', 'is not'];
const MF_ACTIONS = ['Block', 'Allow', 'No Proxy', 'Admin', 'No cache', 'Anon', 'Url Redirect', 'Other Proxy',
    'Label', 'And..'];

// Line of a byte offset, counted from 1.
function mf_config_line(string $text, int $offset): int
{
    return 1 + substr_count($text, "\n", 0, min($offset, strlen($text)));
}

// Line of the byte at $offset, the start of that line and its indentation
// (the blanks that open it), for the checks of the file's form.
function mf_config_place(string $text, int $offset): array
{
    $lineStart = $offset > 0 ? strrpos($text, "\n", $offset - strlen($text) - 1) : false;
    $lineStart = $lineStart === false ? 0 : $lineStart + 1;
    return [mf_config_line($text, $offset), $lineStart, strspn($text, " \t", $lineStart)];
}

// The proxy's tokens of the text, one [text, depth, start, end] at a time
// (start at the opening quote, end after the closing one), with
// [null, depth, offset, offset + 1] after each closing parenthesis. Stops
// where the proxy stops (end of text, unterminated string, over-long
// string). When the file does not read as a whole, one problem names the
// line where it breaks, found as the proxy finds it.
function mf_config_tokens(string $text, array &$problems): \Generator
{
    $depth = 0;
    $opens = [];  // [line, indentation of its line] of each parenthesis not closed yet
    $stray = 0;
    $lastClose = 0;
    $unclosedGuess = 0;
    $strayGuess = 0;
    $firstSpanning = 0;  // line of the first string that runs over a line end
    $n = strlen($text);
    $i = 0;
    while ($i < $n) {
        // Everything but quotes and parentheses is skipped outside strings.
        $i += strcspn($text, "()'\"", $i);
        if ($i >= $n) {
            break;
        }
        $start = $i;
        $ch = $text[$i++];
        if ($ch === '(') {
            $depth++;
            [$line, , $indent] = mf_config_place($text, $start);
            $opens[] = [$line, $indent];
            continue;
        }
        if ($ch === ')') {
            $depth--;
            [$line, $lineStart, $indent] = mf_config_place($text, $start);
            if (!$opens) {
                $stray = $stray ?: $line;
            } else {
                // A ")" that opens its line closes what opened at its own
                // indentation; where it does not, the pairing went wrong
                // just before.
                [$openLine, $openIndent] = array_pop($opens);
                if ($lineStart + $indent === $start && $indent !== $openIndent && !$unclosedGuess && !$strayGuess) {
                    if ($indent < $openIndent) {
                        $unclosedGuess = $openLine;
                    } else {
                        $strayGuess = $lastClose;
                    }
                }
            }
            $lastClose = $line;
            yield [null, $depth, $start, $i];  // marks the depth change for the access block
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
        if (!$closed) {
            // Settings and rules sit on one line each: the first string that
            // runs over a line end is where a lost quote shifted every
            // pairing after it.
            $problems[] = 'Line ' . ($firstSpanning ?: mf_config_line($text, $start))
                . ': a quote is never closed, so the proxy would read the rest of the file as one string.';
            return;
        }
        if (strlen($value) > MF_TOKEN_LIMIT) {
            $problems[] = 'Line ' . mf_config_line($text, $start) . ': the string begun here is longer than '
                . MF_TOKEN_LIMIT . ' bytes, which ends the file for the proxy.';
            return;
        }
        if (!$firstSpanning && strpos($value, "\n") !== false) {
            $firstSpanning = mf_config_line($text, $start);
        }
        yield [$value, $depth, $start, $i];
    }
    if (($stray || $opens) && $firstSpanning) {
        // A lost quote can leave the count even, with the parentheses in
        // between read as text: the string over a line end still shows it.
        $problems[] = "Line $firstSpanning: a quote is never closed, so the proxy reads the strings after it in the "
            . 'wrong pairs.';
    } elseif ($stray) {
        $problems[] = 'Line ' . ($strayGuess ?: $stray) . ': a parenthesis closes nothing.';
    } elseif ($opens) {
        $problems[] = 'Line ' . ($unclosedGuess ?: end($opens)[0]) . ': a parenthesis is never closed (a ")" is '
            . 'missing, or the file is cut short).';
    }
}

// Reads the text as the proxy does. Result:
//   settings: key => value for every setting the file names (last one wins)
//   order:    setting keys in the order the file names them
//   extra:    other strings outside the rule block, in order (kept on save)
//   rules:    [['conditions' => [[type, op, value], ...], 'action' => .., 'argument' => ..], ...]
//             (op, value, action, argument are null where the file ended first)
//   problems: why the file does not read cleanly, each naming its line
//             (empty for a clean file)
//   at:       where things stand, for edits in place: settings => key =>
//             [[key start, value start, value end], ...], ends => per rule
//             the end of its last string (a flat list: block lists are
//             long), access => [key start, key end, block end] or null,
//             close => offset of the last parenthesis that returns to
//             depth 0 (or null)
function mf_config_parse(string $text): array
{
    $at = ['settings' => [], 'ends' => [], 'access' => null, 'close' => null];
    $keyStart = 0;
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
    foreach (mf_config_tokens($text, $problems) as [$value, $depth, $start, $end]) {
        if ($value === null) {
            if ($accessDepth !== -1 && $depth < $accessDepth) {
                $accessDepth = -1;
                $at['access'][2] ??= $start;
            }
            if ($depth === 0) {
                $at['close'] = $start;
            }
            continue;
        }
        if ($pendingKey !== null) {
            $at['settings'][$pendingKey][] = [$keyStart, $start, $end];
            $settings[$pendingKey] = $value;
            unset($order[$pendingKey]);
            $order[$pendingKey] = true;
            $pendingKey = null;
            continue;
        }
        if ($accessDepth === -1) {
            if ($value === 'access') {
                $accessDepth = $depth + 1;
                // A second block would be read too, but only the first is edited in place.
                $at['access'] = $at['access'] === null ? [$start, $end, null] : [-1, -1, -1];
            } elseif ((MF_SETTINGS[$value][0] ?? '') === 'word') {
                // The proxy skips the front end's keys and takes no string
                // for their value: it is a bare PHP true or false after them.
                if (preg_match('/\G\s*=>\s*(true|false)\b/i', $text, $m, PREG_OFFSET_CAPTURE, $end)) {
                    $settings[$value] = strtolower($m[1][0]) === 'true' ? '1' : '0';
                    unset($order[$value]);
                    $order[$value] = true;
                    $at['settings'][$value][] = [$start, $m[1][1], $m[1][1] + strlen($m[1][0])];
                }
            } elseif (array_key_exists($value, MF_SETTINGS)) {
                $pendingKey = $value;
                $keyStart = $start;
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
        $at['ends'][$currentRule] = $end;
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
        'problems' => $problems, 'at' => $at];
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

// A setting's value as the file writes it.
function mf_config_value_text(string $key, string $value): string
{
    return (MF_SETTINGS[$key][0] ?? '') === 'word' ? ($value === '1' ? 'true' : 'false') : mf_config_quote($value);
}

// Why a written string would not stand in the file, or null.
function mf_config_refusal($value, string $where): ?string
{
    if (!is_string($value)) {
        return "a value of $where is not text";
    }
    $why = mf_config_value_problem($value);
    return $why === null ? null : "$where $why";
}

// One rule as the front end writes it (the $r-th, for messages), with
// $tail after its closing parenthesis: [text, null] or [null, reason].
function mf_config_rule_text(array $rule, int $r, string $tail = ''): array
{
    if (count($rule['conditions']) === 0) {
        return [null, "rule $r has no condition"];
    }
    $out = "        array(\n";
    foreach ($rule['conditions'] as $cond) {
        if (count($cond) !== 3 || in_array(null, $cond, true)) {
            return [null, "rule $r has an unfinished condition"];
        }
        $parts = [];
        foreach ($cond as $v) {
            if (($why = mf_config_refusal($v, "rule $r")) !== null) {
                return [null, $why];
            }
            $parts[] = mf_config_quote($v);
        }
        $out .= '            array(' . implode(', ', $parts) . "),\n";
    }
    if ($rule['action'] === null || $rule['argument'] === null) {
        return [null, "rule $r has no action or no argument"];
    }
    if (($why = mf_config_refusal($rule['action'], "rule $r") ?? mf_config_refusal($rule['argument'], "rule $r"))
        !== null) {
        return [null, $why];
    }
    return [$out . '            ' . mf_config_quote($rule['action']) . ', ' . mf_config_quote($rule['argument'])
        . ",\n        ),$tail\n", null];
}

// Whether the text reads back, for the proxy and for PHP, exactly as asked:
// null when it does, else the reason.
function mf_config_check_back(string $out, array $wanted, array $extraWanted, array $rules, bool $asPhp = true): ?string
{
    $back = mf_config_parse($out);
    ksort($wanted);
    ksort($back['settings']);
    if ($back['settings'] !== $wanted || $back['extra'] !== $extraWanted || $back['problems']
        || count($back['rules']) !== count($rules)) {
        return 'the file would not read back as written';
    }
    $i = 0;
    foreach ($rules as $rule) {
        $got = $back['rules'][$i++];
        if ($got['action'] !== $rule['action'] || $got['argument'] !== $rule['argument']
            || $got['conditions'] !== array_values(array_map('array_values', $rule['conditions']))) {
            return 'the file would not read back as written';
        }
    }
    unset($back);
    // PHP's own check; its token list costs far more memory than the file,
    // so very large files rely on the read-back above alone.
    return $asPhp && !mf_is_php($out) ? 'the file would not be valid PHP' : null;
}

function mf_is_php(string $text): bool
{
    if (strlen($text) > 2000000) {
        return true;
    }
    try {
        token_get_all($text, TOKEN_PARSE);
        return true;
    } catch (\ParseError $e) {
        return false;
    }
}

// Builds the file text for the given settings (key => value, null or absent
// to leave a text setting out), extra strings and rules. Returns [text, null]
// or [null, reason] when the result would not read back as given. Lean on
// memory: block lists bring rule counts in the hundred thousands.
function mf_config_build(array $settings, array $extra, array $rules): array
{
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
        if (($why = mf_config_refusal($key, 'a setting name') ?? mf_config_refusal($value, "setting $key")) !== null) {
            return [null, $why];
        }
        $out .= '    ' . mf_config_quote($key) . ' => ' . mf_config_value_text($key, $value) . ",\n";
        if (array_key_exists($key, MF_SETTINGS)) {
            $wanted[$key] = (MF_SETTINGS[$key][0] === 'word') ? ($value === '1' ? '1' : '0') : $value;
        } else {
            array_push($extraWanted, $key, $value);
        }
    }
    if ($extra) {
        $out .= "    // Strings the proxy does not know, kept as they were.\n";
        $extra = array_values($extra);
        for ($i = 0; $i < count($extra); $i += 2) {
            if (($why = mf_config_refusal($extra[$i], 'a kept string') ?? (isset($extra[$i + 1])
                    ? mf_config_refusal($extra[$i + 1], 'a kept string') : null)) !== null) {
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
        [$text, $why] = mf_config_rule_text($rule, ++$r);
        if ($text === null) {
            return [null, $why];
        }
        $out .= $text;
    }
    $out .= "    ),\n);\n?>\n";
    $why = mf_config_check_back($out, $wanted, $extraWanted, $rules);
    return $why === null ? [$out, null] : [null, $why];
}

// The comments of a stretch of the file, [offset, text] each, found in the
// text between the proxy's strings (a comment in a clean file holds no
// quote, else the proxy would have read a string there).
function mf_config_comments(string $text, int $from, int $to): array
{
    $piece = substr($text, $from, $to - $from);
    $ignored = [];
    $bare = '';
    $last = 0;
    foreach (mf_config_tokens($piece, $ignored) as [$value, , $start, $end]) {
        if ($value !== null) {
            $bare .= substr($piece, $last, $start - $last) . preg_replace('/[^\n]/', ' ', substr($piece, $start, $end - $start));
            $last = $end;
        }
    }
    $bare .= substr($piece, $last);
    preg_match_all('~//[^\n]*|#[^\n]*|/\*.*?\*/~s', $bare, $found, PREG_OFFSET_CAPTURE);
    return array_map(fn($m) => [$from + $m[1], rtrim($m[0])], $found[0]);
}

// The file with new settings and rules, edited in place so that whatever
// else the file holds (comments, layout, strings the proxy does not use)
// stays. $config is mf_config_parse() of $text, which must read cleanly.
// $origins gives for each new rule the index of the rule of the file it
// stands for (null: a new one); by default the rule at the same place.
// Comments of the rule block go with the rule they stand above (or beside,
// on its last line); those of a removed rule go to the rule after it.
// Returns [text, null] or [null, reason].
function mf_config_edit(string $text, array $config, array $settings, array $rules, ?array $origins = null): array
{
    if ($config['problems']) {
        return [null, 'the file does not read cleanly'];
    }
    $at = $config['at'];
    $edits = [];  // [start, end, replacement], applied from the end
    $wanted = [];
    foreach ($settings as $key => $value) {
        if (!array_key_exists($key, MF_SETTINGS)) {
            return [null, "$key is not a setting of the proxy"];
        }
        if ($value !== null) {
            $value = (string)$value;
            if (($why = mf_config_refusal($value, "setting $key")) !== null) {
                return [null, $why];
            }
            $wanted[$key] = MF_SETTINGS[$key][0] === 'word' ? ($value === '1' ? '1' : '0') : $value;
        }
    }
    $insert = '';
    foreach (MF_SETTINGS as $key => $ignored) {
        $places = $at['settings'][$key] ?? [];
        if (!isset($wanted[$key])) {
            foreach ($places as [$keyStart, , $valueEnd]) {
                // The pair, the comma after it, and its line when nothing else is left on it.
                $lineStart = strrpos(substr($text, 0, $keyStart), "\n");
                $lineStart = $lineStart === false ? 0 : $lineStart + 1;
                preg_match('/\G[ \t]*,?[ \t]*(\r?\n)?/', $text, $m, 0, $valueEnd);
                $end = $valueEnd + strlen($m[0]);
                if (trim(substr($text, $lineStart, $keyStart - $lineStart)) === '' && isset($m[1])) {
                    $edits[] = [$lineStart, $end, ''];
                } else {
                    $edits[] = [$keyStart, $end, isset($m[1]) ? "\n" : ''];
                }
            }
        } elseif (!$places) {
            $insert .= mf_config_quote($key) . ' => ' . mf_config_value_text($key, $wanted[$key]) . ",\n";
        } elseif ($config['settings'][$key] !== $wanted[$key]) {
            [, $valueStart, $valueEnd] = end($places);
            $edits[] = [$valueStart, $valueEnd, mf_config_value_text($key, $wanted[$key])];
        }
    }
    $access = $at['access'];
    if ($access !== null && $access[0] < 0) {
        return [null, 'the file has more than one rule block'];
    }
    if ($insert !== '') {
        // New settings go above the rule block, or else before the end of the array.
        $before = $access !== null ? $access[0] : $at['close'];
        if ($before === null) {
            return [null, 'the file has no array to add settings to'];
        }
        $lineStart = strrpos(substr($text, 0, $before), "\n");
        $lineStart = $lineStart === false ? 0 : $lineStart + 1;
        $lead = substr($text, $lineStart, $before - $lineStart);
        if (trim($lead) === '') {
            $indent = $access !== null ? $lead : $lead . '    ';
            $edits[] = [$lineStart, $lineStart, $indent . str_replace("\n", "\n" . $indent, rtrim($insert)) . "\n"];
        } else {
            $edits[] = [$before, $before, str_replace("\n", ' ', $insert)];
        }
    }
    if ($rules !== $config['rules'] || $origins !== null && $origins !== array_keys($config['rules'])) {
        [$edit, $why] = mf_config_rules_edit($text, $config, $rules, $origins);
        if ($edit === null) {
            return [null, $why];
        }
        $edits[] = $edit;
    }
    usort($edits, fn($x, $y) => $y[0] <=> $x[0]);
    $out = $text;
    $floor = PHP_INT_MAX;
    foreach ($edits as [$start, $end, $replacement]) {
        if ($end > $floor) {
            return [null, 'the changes overlap'];
        }
        $out = substr_replace($out, $replacement, $start, $end - $start);
        $floor = $start;
    }
    $why = mf_config_check_back($out, $wanted, $config['extra'], $rules, mf_is_php($text));
    return $why === null ? [$out, null] : [null, $why];
}

// The edit [start, end, replacement] that puts the new rules in the file.
function mf_config_rules_edit(string $text, array $config, array $rules, ?array $origins): array
{
    $access = $config['at']['access'];
    $close = $config['at']['close'];
    if ($access === null) {
        if ($close === null) {
            return [null, 'the file has no array to add rules to'];
        }
        [$block, $why] = mf_config_rule_block($text, $config, 0, 0, $rules, array_fill(0, count($rules), null));
        return $block === null ? [null, $why] : [[$close, $close, "    'access' => array($block),\n"], null];
    }
    $open = strpos($text, '(', $access[1]);
    if ($access[2] === null || $open === false || $open >= $access[2]
        || strcspn($text, "'\"", $access[1], $open - $access[1]) !== $open - $access[1]) {
        return [null, 'the rule block does not open with a parenthesis'];
    }
    [$block, $why] = mf_config_rule_block($text, $config, $open + 1, $access[2], $rules, $origins);
    return $block === null ? [null, $why] : [[$open + 1, $access[2], $block], null];
}

// The inside of the rule block ($from to $to of the file) for the new rules.
function mf_config_rule_block(string $text, array $config, int $from, int $to, array $rules, ?array $origins): array
{
    $ends = $config['at']['ends'];
    $count = count($ends);
    $above = array_fill(0, $count + 1, []);  // comments above rule i; [$count]: below the last
    $beside = array_fill(0, $count, []);
    $i = 0;
    foreach (mf_config_comments($text, $from, $to) as [$offset, $comment]) {
        while ($i < $count && $ends[$i] <= $offset) {
            $i++;
        }
        // On the line where the rule before it ends: a note on that rule.
        if ($i > 0 && strpos(substr($text, $ends[$i - 1], $offset - $ends[$i - 1]), "\n") === false) {
            $beside[$i - 1][] = $comment;
        } else {
            $above[$i][] = $comment;
        }
    }
    $origins ??= array_map(fn($k) => $k < $count ? $k : null, array_keys($rules));
    $kept = array_flip(array_filter($origins, fn($o) => $o !== null));
    // The comments of a removed rule move to the next rule that stays.
    $carry = [];
    for ($k = 0; $k <= $count; $k++) {
        if ($k < $count && !isset($kept[$k])) {
            array_push($carry, ...$above[$k], ...$beside[$k]);
            $above[$k] = [];
            $beside[$k] = [];
        } elseif ($carry) {
            $above[$k] = array_merge($carry, $above[$k]);
            $carry = [];
        }
    }
    $out = "\n";
    $r = 0;
    foreach (array_values($rules) as $n => $rule) {
        $o = $origins[$n] ?? null;
        foreach ($o === null ? [] : $above[$o] as $comment) {
            $out .= '        ' . $comment . "\n";
        }
        [$ruleText, $why] = mf_config_rule_text($rule, ++$r, $o === null || !$beside[$o] ? '' : ' ' . implode(' ', $beside[$o]));
        if ($ruleText === null) {
            return [null, $why];
        }
        $out .= $ruleText;
    }
    foreach ($above[$count] as $comment) {
        $out .= '        ' . $comment . "\n";
    }
    return [$out . '    ', null];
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
