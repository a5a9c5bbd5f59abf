<?php
// Prometheus text exposition of the /stats report.

require_once __DIR__ . '/daemon.php';

function mf_metric_label(string $v): string
{
    return strtr($v, ['\\' => '\\\\', '"' => '\\"', "\n" => '\\n']);
}

function mf_metrics_text(?array $stats): string
{
    $out = "# HELP marrowfen_up Whether the proxy answered its statistics request.\n# TYPE marrowfen_up gauge\n";
    $out .= 'marrowfen_up ' . ($stats === null ? 0 : 1) . "\n";
    if ($stats === null) {
        return $out;
    }
    $out .= "# HELP marrowfen_uptime_seconds Seconds since the proxy started.\n# TYPE marrowfen_uptime_seconds gauge\n"
        . 'marrowfen_uptime_seconds ' . (int)$stats['uptime'] . "\n";
    $out .= "# HELP marrowfen_dns_lookups_running Name lookups running now.\n# TYPE marrowfen_dns_lookups_running gauge\n"
        . 'marrowfen_dns_lookups_running ' . (int)$stats['dnsRunning'] . "\n";
    $days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
    foreach ([1 => 'requests', 0 => 'bytes'] as $k => $measure) {
        $name = "marrowfen_{$measure}_total";
        $out .= "# HELP $name All-time $measure by record (Total, Cached, Non Web, Anon).\n# TYPE $name counter\n";
        foreach ($stats['records'] as $record => $tables) {
            $out .= $name . '{record="' . mf_metric_label($record) . '"} ' . (int)($tables['Total'][$k][0] ?? 0) . "\n";
        }
        $name = "marrowfen_{$measure}_by_hour_total";
        $out .= "# HELP $name All-time $measure by local hour of day.\n# TYPE $name counter\n";
        foreach ($stats['records'] as $record => $tables) {
            foreach ($tables['Hour'][$k] ?? [] as $h => $v) {
                $out .= $name . '{record="' . mf_metric_label($record) . '",hour="' . $h . '"} ' . (int)$v . "\n";
            }
        }
        $name = "marrowfen_{$measure}_by_weekday_total";
        $out .= "# HELP $name All-time $measure by local day of the week.\n# TYPE $name counter\n";
        foreach ($stats['records'] as $record => $tables) {
            foreach ($tables['Day of Week'][$k] ?? [] as $d => $v) {
                $out .= $name . '{record="' . mf_metric_label($record) . '",weekday="' . ($days[$d] ?? $d) . '"} '
                    . (int)$v . "\n";
            }
        }
    }
    $kinds = ['user' => 0, 'web' => 0, 'socks' => 0];
    foreach ($stats['connections'] as $c) {
        $kinds[$c['kind']] = ($kinds[$c['kind']] ?? 0) + 1;
    }
    $out .= "# HELP marrowfen_connections Open connection records by kind.\n# TYPE marrowfen_connections gauge\n";
    foreach ($kinds as $kind => $n) {
        $out .= 'marrowfen_connections{kind="' . mf_metric_label($kind) . '"} ' . $n . "\n";
    }
    if ($stats['anon'] !== null) {
        $out .= "# HELP marrowfen_peers Usable members of the peer network.\n# TYPE marrowfen_peers gauge\n"
            . 'marrowfen_peers ' . count($stats['peers']) . "\n";
        $out .= "# HELP marrowfen_registration_ok Whether the last registration with the home base succeeded.\n"
            . "# TYPE marrowfen_registration_ok gauge\n"
            . 'marrowfen_registration_ok ' . ($stats['anon'][0] === 'ok' ? 1 : 0) . "\n";
    }
    return $out;
}
