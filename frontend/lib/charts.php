<?php
// Bar charts drawn on the server as SVG; every bar carries its index and
// value as data attributes.

require_once __DIR__ . '/page.php';

function mf_bar_chart(string $id, string $title, array $labels, array $values, ?int $highlight, array $data = []): string
{
    $w = 24 * 18 + 50;
    $barW = (int)floor(($w - 50) / max(1, count($values))) - 2;
    $h = 170;
    $top = 22;
    $plotH = 110;
    $highest = max(0, ...array_map('intval', $values ?: [0]));
    $max = max(1, $highest);
    $attrs = '';
    foreach ($data as $k => $v) {
        $attrs .= ' data-' . h($k) . '="' . h($v) . '"';
    }
    $out = '<svg class="chart" id="' . h($id) . '" width="' . $w . '" height="' . $h . '" viewBox="0 0 ' . $w . ' ' . $h
        . '" role="img" aria-label="' . h($title) . '" xmlns="http://www.w3.org/2000/svg"' . $attrs . '>';
    $out .= '<text x="4" y="14">' . h($title) . ' (highest ' . h(number_format($highest)) . ')</text>';
    $x = 40;
    foreach (array_values($values) as $i => $v) {
        $v = (int)$v;
        $bh = $v > 0 ? max(1, (int)round($v / $max * $plotH)) : 0;
        $y = $top + $plotH - $bh;
        $cls = 'bar' . ($i === $highlight ? ' now' : '');
        $out .= '<rect class="' . $cls . '" x="' . $x . '" y="' . $y . '" width="' . $barW . '" height="' . $bh
            . '" data-index="' . $i . '" data-label="' . h($labels[$i] ?? $i) . '" data-value="' . $v . '"><title>'
            . h(($labels[$i] ?? $i) . ': ' . number_format($v)) . '</title></rect>';
        if (count($values) <= 7 || $i % 3 === 0) {
            $out .= '<text x="' . $x . '" y="' . ($top + $plotH + 14) . '">' . h($labels[$i] ?? $i) . '</text>';
        }
        $x += $barW + 2;
    }
    $out .= '<line x1="38" y1="' . ($top + $plotH) . '" x2="' . ($w - 6) . '" y2="' . ($top + $plotH)
        . '" stroke="#8a99a8"/></svg>';
    return $out;
}
