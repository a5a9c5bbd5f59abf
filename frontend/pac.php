<?php
// Served as proxy.pac and wpad.dat.
require_once __DIR__ . '/lib/pac.php';

header('Content-Type: application/x-ns-proxy-autoconfig');
header('Cache-Control: max-age=300');
$config = mf_current_config();
echo mf_pac_text(mf_pac_proxy_host($_SERVER), mf_proxy_port($config), (int)mf_setting($config, 'pacFallbackDirect') === 1,
    mf_pac_proxy_list(mf_setting($config, 'pacProxies')) ?? []);
