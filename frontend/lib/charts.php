<?php
// Bar charts drawn on the server as SVG; every bar carries its index and
// value as data attributes.

require_once __DIR__ . '/page.php';

// The y-axis for values up to $max: [tick values, their labels, top of the
// axis]. Ticks step by 1, 2 or 5 times a power of ten, in whole units for
// counts; bytes are scaled to kB, MB or GB (of 1024) first, so that the
// steps are round in the unit shown.
function mf_chart_ticks(float $max, bool $bytes): array
{
    $units = $bytes ? ['bytes', 'kB', 'MB', 'GB', 'TB'] : [''];
    $u = 0;
    while ($u < count($units) - 1 && $max >= 1024 ** ($u + 1)) {
        $u++;
    }
    $scale = $bytes ? 1024 ** $u : 1;
    $scaled = $max / $scale;
    $raw = max($scaled / 5, $u === 0 ? 1 : 0.1);  // whole bytes and requests
    $magnitude = 10 ** floor(log10($raw));
    foreach ([1, 2, 5, 10] as $m) {
        $step = $m * $magnitude;
        if ($step >= $raw - 1e-9) {
            break;
        }
    }
    $steps = max(1, (int)ceil($scaled / $step - 1e-9));
    $values = [];
    $labels = [];
    for ($i = 0; $i <= $steps; $i++) {
        $v = round($i * $step, 1);
        $values[] = $v * $scale;
        $text = $u === 0 ? number_format($v) : rtrim(rtrim(number_format($v, 1), '0'), '.');
        $labels[] = $i === 0 ? '0' : ($bytes ? "$text {$units[$u]}" : $text);
    }
    return [$values, $labels, end($values)];
}

function mf_bar_chart(string $id, string $title, array $labels, array $values, ?int $highlight, array $data = [],
    bool $bytes = false): string
{
    $left = 64;  // room for the axis labels
    $right = 6;
    $w = 24 * 18 + $left + $right;
    $slot = (int)floor(($w - $left - $right) / max(1, count($values)));
    $barW = $slot - 2;
    $h = 170;
    $top = 22;
    $plotH = 110;
    $base = $top + $plotH;
    $highest = max(0, ...array_map('intval', $values ?: [0]));
    [$ticks, $tickLabels, $axisTop] = mf_chart_ticks($highest, $bytes);
    $attrs = '';
    foreach ($data as $k => $v) {
        $attrs .= ' data-' . h($k) . '="' . h($v) . '"';
    }
    $shown = fn($v) => $bytes ? mf_human_bytes((float)$v) : number_format($v);
    $out = '<svg class="chart" id="' . h($id) . '" width="' . $w . '" height="' . $h . '" viewBox="0 0 ' . $w . ' ' . $h
        . '" role="img" aria-label="' . h($title) . '" xmlns="http://www.w3.org/2000/svg"' . $attrs . '>';
    $out .= '<text x="4" y="14">' . h($title) . ' (highest ' . h($shown($highest)) . ')</text>';
    foreach ($ticks as $i => $t) {
        $y = round($base - $t / $axisTop * $plotH, 1);
        $out .= '<line class="grid" x1="' . ($left - 3) . '" y1="' . $y . '" x2="' . ($w - $right) . '" y2="' . $y
            . '" stroke="#e1e6eb"/><text class="tick" x="' . ($left - 6) . '" y="' . ($y + 4)
            . '" text-anchor="end" data-value="' . h($t) . '">' . h($tickLabels[$i]) . '</text>';
    }
    $x = $left;
    foreach (array_values($values) as $i => $v) {
        $v = (int)$v;
        $bh = $v > 0 ? max(1, (int)round($v / $axisTop * $plotH)) : 0;
        $cls = 'bar' . ($i === $highlight ? ' now' : '');
        $out .= '<rect class="' . $cls . '" x="' . $x . '" y="' . ($base - $bh) . '" width="' . $barW . '" height="' . $bh
            . '" data-index="' . $i . '" data-label="' . h($labels[$i] ?? $i) . '" data-value="' . $v . '"><title>'
            . h(($labels[$i] ?? $i) . ': ' . $shown($v)) . '</title></rect>';
        if (count($values) <= 7 || $i % 3 === 0) {
            $out .= '<text class="label" x="' . ($x + $barW / 2) . '" y="' . ($base + 14) . '" text-anchor="middle">'
                . h($labels[$i] ?? $i) . '</text>';
        }
        $x += $slot;
    }
    $out .= '<line x1="' . $left . '" y1="' . $top . '" x2="' . $left . '" y2="' . $base . '" stroke="#8a99a8"/>'
        . '<line x1="' . $left . '" y1="' . $base . '" x2="' . ($w - $right) . '" y2="' . $base
        . '" stroke="#8a99a8"/></svg>';
    return $out;
}
