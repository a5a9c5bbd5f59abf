<?php
// The /stats counters in the Prometheus text format, for the proxy's own
// machine and logged-in administrators.
require_once __DIR__ . '/lib/auth.php';
require_once __DIR__ . '/lib/metrics.php';

if (!mf_is_local_client() && !mf_logged_in()) {
    http_response_code(403);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Metrics are served to the proxy's own machine and to logged-in administrators.\n";
    exit;
}
header('Content-Type: text/plain; version=0.0.4; charset=utf-8');
header('Cache-Control: no-store');
echo mf_metrics_text(mf_fetch_stats());
