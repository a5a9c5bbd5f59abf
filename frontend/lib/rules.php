<?php
// Checks on access rules entered in the form, before the proxy's own check.

require_once __DIR__ . '/config.php';

// Why a condition value is not usable for its type, or null.
function mf_condition_problem(string $type, string $value): ?string
{
    if (($why = mf_config_value_problem($value)) !== null) {
        return $why;
    }
    switch ($type) {
        case 'User IP':
        case 'Dest IP':
            $parts = explode('/', $value, 2);
            if (filter_var($parts[0], FILTER_VALIDATE_IP, FILTER_FLAG_IPV6)) {
                if (isset($parts[1]) && !(preg_match('/^\d{1,3}$/', $parts[1]) && (int)$parts[1] <= 128)) {
                    return 'has a bad prefix: give 0 to 128';
                }
                return null;
            }
            if (!filter_var($parts[0], FILTER_VALIDATE_IP, FILTER_FLAG_IPV4)) {
                return 'must be an address such as 192.168.1.10, 10.0.0.0/8, 10.0.0.0/255.0.0.0 or fc00::/7';
            }
            if (isset($parts[1]) && !(preg_match('/^\d{1,2}$/', $parts[1]) && (int)$parts[1] <= 32)
                && !filter_var($parts[1], FILTER_VALIDATE_IP, FILTER_FLAG_IPV4)) {
                return 'has a bad mask: give 0 to 32 or a dotted mask';
            }
            return null;
        case 'Time':
            $t = '(?:[01]?\d|2[0-3])(?::[0-5]\d)?';
            return preg_match("/^$t(?:-$t)?$/", $value) ? null : 'must be a time or range such as 9:00-17:30 or 22-6';
        case 'Day of Week':
            return preg_match('/^(sun|mon|tue|wed|thu|fri|sat)/i', $value) ? null : 'must be a day such as Mon or Saturday';
        case 'Port':
            return preg_match('/^\s*\d{1,5}\s*(?:-\s*\d{1,5}\s*)?$/', $value)
                && max(array_map('intval', preg_split('/\s*-\s*/', trim($value)))) <= 65534
                ? null : 'must be a port or range such as 8000-9000 (up to 65534)';
        case 'Url Regex':
            return $value === '' ? 'must not be empty' : null;
        case 'Label':
        case 'Host':
        case 'Mac Address':
        case 'User Auth':
            return trim($value) === '' ? 'must not be empty' : null;
    }
    return null;
}

// A rule from the form's fields: conditions (type, op, value lists), action,
// argument. Returns [rule, errors].
function mf_rule_from_form(array $post): array
{
    $errors = [];
    $types = is_array($post['type'] ?? null) ? $post['type'] : [];
    $ops = is_array($post['oper'] ?? null) ? $post['oper'] : [];
    $values = is_array($post['value'] ?? null) ? $post['value'] : [];
    $conditions = [];
    foreach ($types as $i => $type) {
        $value = is_string($values[$i] ?? null) ? $values[$i] : '';
        $op = is_string($ops[$i] ?? null) ? $ops[$i] : 'is';
        if (!is_string($type) || $type === '') {
            continue;  // an unused row
        }
        if (!in_array($type, MF_CONDITION_TYPES, true)) {
            $errors[] = 'Condition ' . ($i + 1) . ': unknown type.';
            continue;
        }
        if (!in_array($op, MF_OPERATORS, true)) {
            $errors[] = 'Condition ' . ($i + 1) . ': unknown operator.';
            continue;
        }
        if (($why = mf_condition_problem($type, $value)) !== null) {
            $errors[] = 'Condition ' . ($i + 1) . " ($type): the value $why.";
        }
        $conditions[] = [$type, $op, $value];
    }
    if (!$conditions) {
        $errors[] = 'A rule needs at least one condition.';
    }
    $action = is_string($post['action'] ?? null) ? $post['action'] : '';
    $argument = is_string($post['argument'] ?? null) ? $post['argument'] : '';
    if (!in_array($action, MF_ACTIONS, true)) {
        $errors[] = 'Choose an action from the list.';
    } elseif ($action === 'Label' && trim($argument) === '') {
        $errors[] = 'A Label action needs the label\'s name as its argument.';
    } elseif ($action === 'Url Redirect' && !preg_match('~^https?://~i', $argument)) {
        $errors[] = 'A Url Redirect needs the target address (http:// or https://) as its argument.';
    }
    if (($why = mf_config_value_problem($argument)) !== null) {
        $errors[] = "The argument $why.";
    }
    foreach ($conditions as [$type, $op]) {
        if ($type === 'User Auth' && !($op === 'is not' && in_array($action, ['Block', 'And..'], true))) {
            $errors[] = 'A User Auth condition works only with "is not" and the action Block (or And..).';
        }
    }
    return [['conditions' => $conditions, 'action' => $action, 'argument' => $argument], $errors];
}

// Groups of rule indices: an And.. rule and the rules it joins form one group.
function mf_rule_groups(array $rules): array
{
    $groups = [];
    $current = [];
    foreach ($rules as $i => $rule) {
        $current[] = $i;
        if (!str_starts_with((string)$rule['action'], 'And')) {
            $groups[] = $current;
            $current = [];
        }
    }
    if ($current) {
        $groups[] = $current;
    }
    return $groups;
}
