<?php
// Talking to the proxy: internal commands through its own port, and the
// binary's command-line modes run without a shell.

require_once __DIR__ . '/site.php';
require_once __DIR__ . '/config.php';

function mf_current_config(): array
{
    $text = mf_config_load(mf_cache_file('config.php')) ?? '';
    mf_memory_for_config(strlen($text));
    return mf_config_parse($text) + ['text' => $text];
}

// Reading and rewriting a file of block lists takes far more memory than
// the file itself; the limit is raised to fit, never lowered.
function mf_memory_for_config(int $bytes): void
{
    $need = 40 * $bytes + (128 << 20);
    $limit = trim((string)ini_get('memory_limit'));
    if ($limit === '-1') {
        return;
    }
    $value = (int)$limit;
    $unit = strtolower(substr($limit, -1));
    $value *= ['g' => 1 << 30, 'm' => 1 << 20, 'k' => 1 << 10][$unit] ?? 1;
    if ($value < $need) {
        ini_set('memory_limit', (string)$need);
    }
}

function mf_proxy_port(?array $config = null): int
{
    $config = $config ?? mf_current_config();
    $port = (int)mf_setting($config, 'port');
    $port = ($port > 0 && $port < 65536) ? $port : 8080;
    // A changed port takes effect only at the next start: until then the
    // running proxy is found on the port it listens on.
    $running = mf_listening_ports($config);
    if ($running && !in_array($port, $running, true)) {
        foreach ($running as $candidate) {
            if (mf_proxy_running($candidate)) {
                return $candidate;
            }
        }
    }
    return $port;
}

// TCP ports the process named by the pid file listens on (empty when there
// is no pid file or its process cannot be looked at).
function mf_listening_ports(array $config): array
{
    $pidFile = mf_setting($config, 'pid_file');
    if ($pidFile === null || $pidFile === '') {
        return [];
    }
    $path = $pidFile[0] === '/' ? $pidFile : mf_cache_file($pidFile);
    $pid = (int)trim((string)@file_get_contents($path));
    if ($pid <= 1 || !is_dir("/proc/$pid/fd")) {
        return [];
    }
    $inodes = [];
    foreach (@scandir("/proc/$pid/fd") ?: [] as $fd) {
        $target = @readlink("/proc/$pid/fd/$fd");
        if (is_string($target) && preg_match('/^socket:\[(\d+)\]$/', $target, $m)) {
            $inodes[$m[1]] = true;
        }
    }
    $ports = [];
    // A socket of both families is listed under tcp6 alone.
    foreach (['/proc/net/tcp', '/proc/net/tcp6'] as $table) {
        foreach (@file($table, FILE_IGNORE_NEW_LINES) ?: [] as $line) {
            $f = preg_split('/\s+/', trim($line));
            if (count($f) > 9 && $f[3] === '0A' && isset($inodes[$f[9]])) {
                $ports[] = (int)hexdec(substr($f[1], strrpos($f[1], ':') + 1));
            }
        }
    }
    return array_values(array_unique($ports));
}

// Sends one internal command ("/ping", "/stats", "/registerProxy") to the
// proxy on 127.0.0.1 and returns [status, body], or null when nothing
// answers.
function mf_internal_command(string $path, ?int $port = null, float $timeout = 5.0): ?array
{
    $port = $port ?? mf_proxy_port();
    $errno = 0;
    $errstr = '';
    $sock = @stream_socket_client("tcp://127.0.0.1:$port", $errno, $errstr, $timeout);
    if ($sock === false) {
        return null;
    }
    stream_set_timeout($sock, (int)ceil($timeout));
    fwrite($sock, "GET http://marrowfen$path HTTP/1.0\r\n\r\n");
    $reply = '';
    $deadline = microtime(true) + $timeout;
    while (!feof($sock) && microtime(true) < $deadline) {
        $chunk = fread($sock, 65536);
        if ($chunk === false) {
            break;
        }
        $reply .= $chunk;
        if (stream_get_meta_data($sock)['timed_out']) {
            break;
        }
    }
    mf_close_with_reset($sock);
    if ($reply === '' || !preg_match('/^HTTP\/1\.\d (\d{3})/', $reply, $m)) {
        return null;
    }
    $split = preg_split("/\r?\n\r?\n/", $reply, 2);
    return [(int)$m[1], $split[1] ?? ''];
}

// The proxy closes first after answering; ending our side with a reset
// instead of a FIN spares its port the TIME_WAIT that would keep a stopped
// proxy from binding it again for a minute.
function mf_close_with_reset($stream): void
{
    if (function_exists('socket_import_stream')) {
        $socket = @socket_import_stream($stream);
        if ($socket !== false && $socket !== null) {
            @socket_set_option($socket, SOL_SOCKET, SO_LINGER, ['l_onoff' => 1, 'l_linger' => 0]);
        }
    }
    fclose($stream);
}

function mf_proxy_running(?int $port = null): bool
{
    $reply = mf_internal_command('/ping', $port, 2.0);
    return $reply !== null && $reply[0] === 200 && strpos($reply[1], 'pinged') !== false;
}

// The /stats report as a structure:
//   uptime, dnsRunning, anon (null or [state, clockDelta]),
//   records: label => ['Total' => [bytes, requests], 'Hour' => [24 bytes, 24 requests],
//                       'Day of Week' => [7 bytes, 7 requests]]
//   connections: list of assoc arrays, peers: list of assoc arrays
function mf_parse_stats(string $body): array
{
    $stats = ['uptime' => 0, 'dnsRunning' => 0, 'anon' => null, 'records' => [], 'connections' => [],
        'peers' => []];
    foreach (preg_split('/\r?\n/', $body) as $line) {
        if ($line === '') {
            continue;
        }
        $f = explode(',', $line);
        if ($f[0] === 'Uptime') {
            $stats['uptime'] = (int)($f[2] ?? 0);
        } elseif ($f[0] === 'DnsRunning') {
            $stats['dnsRunning'] = (int)($f[2] ?? 0);
        } elseif ($f[0] === 'Anon Proxy' && ($f[1] ?? '') === '0') {
            $stats['anon'] = [$f[2] ?? '', (int)($f[3] ?? 0)];
        } elseif ($f[0] === 'Anon Proxy') {
            [$peerAddr, $peerPort] = mf_split_address($f[1] ?? '');
            $stats['peers'][] = ['address' => $peerAddr, 'port' => $peerPort,
                'fails' => (int)($f[2] ?? 0), 'registered' => hexdec($f[3] ?? '0')];
        } elseif ($f[0] === 'connection' && count($f) >= 11) {
            [$addr, $cport] = mf_split_address($f[3]);
            $stats['connections'][] = ['number' => (int)$f[1], 'state' => $f[2], 'address' => $addr,
                'port' => $cport, 'in' => (int)$f[4], 'length' => (int)$f[5], 'ms' => (int)$f[6],
                'out' => (int)$f[7], 'exchanges' => (int)$f[8], 'kind' => $f[9],
                'url' => implode(',', array_slice($f, 10))];
        } elseif (in_array($f[0], ['Total', 'Hour', 'Day of Week'], true) && count($f) >= 3) {
            if (!preg_match('/^(.*) (bytes|requests)$/', $f[1], $m)) {
                continue;
            }
            $values = array_map('intval', array_slice($f, 2));
            $stats['records'][$m[1]][$f[0]][$m[2] === 'bytes' ? 0 : 1] = $values;
        }
    }
    return $stats;
}

function mf_fetch_stats(?int $port = null): ?array
{
    $reply = mf_internal_command('/stats', $port);
    if ($reply === null || $reply[0] !== 200) {
        return null;
    }
    return mf_parse_stats($reply[1]);
}

// Runs argv (an array: no shell is involved) in $cwd, waits at most
// $timeout seconds; returns [exit status, stdout, stderr]; status -1 when
// it could not start or was stopped after the limit.
function mf_run(array $argv, string $cwd, float $timeout = 20.0, bool $detach = false): array
{
    $descriptors = [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']];
    if ($detach) {
        // A daemon that detaches keeps its standard error: give it a file so
        // that nothing here waits on it.
        $descriptors[1] = ['file', '/dev/null', 'w'];
        $descriptors[2] = ['file', mf_cache_file('daemon-stderr.txt'), 'a'];
        // proc_open passes every open descriptor on, the web server's
        // listening socket included; a daemon holding it would keep the port
        // of a stopped web server. Each one becomes /dev/null in the child.
        foreach (@scandir('/proc/self/fd') ?: [] as $fd) {
            if (ctype_digit((string)$fd) && (int)$fd > 2) {
                $descriptors[(int)$fd] = ['file', '/dev/null', 'r'];
            }
        }
    }
    $pipes = [];
    $proc = @proc_open($argv, $descriptors, $pipes, $cwd);
    if (!is_resource($proc)) {
        return [-1, '', 'cannot run ' . $argv[0]];
    }
    $out = '';
    $err = '';
    $open = [];
    foreach ([1, 2] as $i) {
        if (isset($pipes[$i])) {
            stream_set_blocking($pipes[$i], false);
            $open[$i] = $pipes[$i];
        }
    }
    $deadline = microtime(true) + $timeout;
    $status = -1;
    while (true) {
        if ($open) {
            $read = array_values($open);
            $w = null;
            $e = null;
            if (@stream_select($read, $w, $e, 0, 50000) > 0) {
                foreach ($open as $i => $pipe) {
                    $chunk = fread($pipe, 65536);
                    if ($chunk !== false && $chunk !== '') {
                        if ($i === 1) {
                            $out .= $chunk;
                        } else {
                            $err .= $chunk;
                        }
                    } elseif (feof($pipe)) {
                        fclose($pipe);
                        unset($open[$i]);
                    }
                }
            }
        } else {
            usleep(20000);
        }
        $info = proc_get_status($proc);
        if (!$info['running']) {
            $status = $info['exitcode'];
            // Drain what is left.
            foreach ($open as $i => $pipe) {
                stream_set_blocking($pipe, true);
                $rest = stream_get_contents($pipe);
                if ($i === 1) {
                    $out .= $rest;
                } else {
                    $err .= $rest;
                }
                fclose($pipe);
            }
            $open = [];
            break;
        }
        if (microtime(true) > $deadline) {
            proc_terminate($proc, 9);
            break;
        }
    }
    foreach ($open as $pipe) {
        fclose($pipe);
    }
    proc_close($proc);
    return [$status, $out, $err];
}

function mf_remove_tree(string $dir): void
{
    if (!is_dir($dir) || is_link($dir)) {
        @unlink($dir);
        return;
    }
    foreach (scandir($dir) ?: [] as $entry) {
        if ($entry !== '.' && $entry !== '..') {
            mf_remove_tree("$dir/$entry");
        }
    }
    @rmdir($dir);
}

// The proxy's own messages about a configuration text. -testConfig empties
// the log of the directory it runs in, so it runs in a throw-away copy of the
// program directory. Every line it prints, on either output, is a message,
// whatever its exit status says (1 with messages, or 0 from older builds).
// Returns a list of messages, or null when the binary could not be run.
function mf_test_config(string $text): ?array
{
    $binary = mf_binary();
    if (!is_file($binary)) {
        return null;
    }
    $tmp = sys_get_temp_dir() . '/marrowfen-check-' . bin2hex(random_bytes(6));
    if (!@mkdir($tmp, 0700) || !@mkdir("$tmp/cache", 0700)) {
        return null;
    }
    $real = realpath($binary);
    $ok = @symlink($real !== false ? $real : $binary, "$tmp/marrowfen")
        && file_put_contents("$tmp/cache/config.php", $text) === strlen($text);
    $messages = null;
    if ($ok) {
        [$status, $out, $err] = mf_run(["$tmp/marrowfen", '-testConfig'], $tmp, 10.0);
        if ($status === 0 || $status === 1) {
            $messages = [];
            foreach (preg_split('/\r?\n/', $out . "\n" . $err) as $line) {
                $line = preg_replace('/^[0-9a-f]{8}:/', '', $line);
                if (trim($line) !== '') {
                    $messages[] = $line;
                }
            }
            if ($status === 1 && !$messages) {
                $messages[] = 'The proxy\'s check failed (exit status 1) without saying why.';
            }
        }
    }
    mf_remove_tree($tmp);
    return $messages;
}

// Start: the interlock file, then the binary with -run. Waits a little for
// the proxy to answer. Returns [ok, message].
function mf_start_proxy(): array
{
    if (mf_proxy_running()) {
        return [true, 'The proxy is already running.'];
    }
    if (!is_file(mf_binary())) {
        return [false, 'The proxy binary ' . mf_binary() . ' does not exist.'];
    }
    if (!@touch(mf_cache_file('startWanted.txt'))) {
        return [false, 'Cannot create ' . mf_cache_file('startWanted.txt') . '.'];
    }
    [$status] = mf_run([mf_binary(), '-run'], mf_program_dir(), 10.0, true);
    if ($status !== 0) {
        return [false, 'The proxy did not start (exit status ' . $status . ').'];
    }
    $deadline = microtime(true) + 10;
    while (microtime(true) < $deadline) {
        if (mf_proxy_running()) {
            return [true, 'The proxy has started.'];
        }
        usleep(100000);
    }
    $log = (string)@file_get_contents(mf_cache_file('marrowfen.log'));
    if (strpos($log, 'waiting for port') !== false) {
        return [false, 'The proxy is waiting for its port to become free (connections closed moments ago can '
            . 'hold it for up to a minute); it starts by itself then.'];
    }
    return [false, 'The proxy was started but does not answer yet; see the error log.'];
}

function mf_stop_proxy(): array
{
    if (!mf_proxy_running()) {
        @unlink(mf_cache_file('startWanted.txt'));
        return [true, 'The proxy is not running.'];
    }
    // The request that -shutdown sends, made here so that our end closes with
    // a reset: -shutdown's own close leaves the port in TIME_WAIT, and the
    // proxy (which binds without address reuse) could not start again for a
    // minute. The binary is the fallback.
    $reply = mf_internal_command('/shutdown', mf_proxy_port(), 15.0);
    if ($reply === null || $reply[0] !== 200) {
        [$status] = mf_run([mf_binary(), '-shutdown'], mf_program_dir(), 15.0);
        if ($status !== 0) {
            return [false, 'The proxy did not confirm the shutdown.'];
        }
    }
    @unlink(mf_cache_file('startWanted.txt'));
    $deadline = microtime(true) + 15;
    while (microtime(true) < $deadline) {
        if (!mf_proxy_running()) {
            return [true, 'The proxy has stopped.'];
        }
        usleep(100000);
    }
    return [false, 'The proxy confirmed the shutdown but still answers.'];
}
