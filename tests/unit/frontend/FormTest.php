<?php
use PHPUnit\Framework\TestCase;

final class FormTest extends TestCase
{
    private static function form(array $changes): array
    {
        $base = [];
        foreach (MF_SETTING_INFO as $key => $info) {
            $base[$key] = (string)(MF_SETTINGS[$key][1] ?? '');
        }
        return array_merge($base, $changes);
    }

    public static function settingCases(): array
    {
        return [
            'defaults are accepted' => [[], null],
            'port 0' => [['port' => '0'], 'port'],
            'port too high' => [['port' => '65536'], 'port'],
            'time-out below the proxy\'s bound' => [['timeOutSeconds' => '4'], 'timeOutSeconds'],
            'letters in a number' => [['maxCacheMegs' => '12abc'], 'maxCacheMegs'],
            'negative size' => [['maxLogFileSize' => '-1'], 'maxLogFileSize'],
            'script address' => [['ourUrl' => 'javascript:alert(1)'], 'ourUrl'],
            'quote in an address' => [['ourUrl' => "http://h.example/'x"], 'ourUrl'],
            'path in the pid file' => [['pid_file' => '../x.pid'], 'pid_file'],
            'peer network without port' => [['anonProxy' => '1', 'anonProxyHomeBase' => 'https://h.example/'], 'anonPort'],
            'peer network on the proxy port' => [['anonProxy' => '1', 'anonPort' => '8080',
                'anonProxyHomeBase' => 'https://h.example/'], 'anonPort'],
            'peer network without home base' => [['anonProxy' => '1', 'anonPort' => '8081'], 'anonProxyHomeBase'],
            'NUL in the login command' => [['userAuthCmd' => "a\0b"], 'userAuthCmd'],
            'one worker per core' => [['workers' => 'auto'], null],
            'most workers' => [['workers' => '64'], null],
            'memory cache off' => [['memoryCacheMegs' => '0', 'memoryCacheMaxKB' => '0'], null],
            'no workers' => [['workers' => '0'], 'workers'],
            'more workers than the proxy runs' => [['workers' => '65'], 'workers'],
            'auto spelt otherwise' => [['workers' => 'Auto'], 'workers'],
            'workers with a fraction' => [['workers' => '2.5'], 'workers'],
            'negative memory cache' => [['memoryCacheMegs' => '-1'], 'memoryCacheMegs'],
            'unit in the body limit' => [['memoryCacheMaxKB' => '256k'], 'memoryCacheMaxKB'],
        ];
    }

    /** @dataProvider settingCases */
    public function testSettingsAreChecked(array $changes, ?string $refused): void
    {
        [, $errors] = mf_settings_from_form(self::form($changes));
        $this->assertSame($refused === null ? [] : [$refused], array_keys($errors));
    }

    public function testSettingsAreNormalised(): void
    {
        [$s, $errors] = mf_settings_from_form(self::form(['ourUrl' => ' http://192.168.1.1:8090/mf ', 'maxCacheMegs' => '',
            'anonProxy' => 'yes', 'pid_file' => '', 'port' => '0003128', 'workers' => '', 'memoryCacheMegs' => '',
            'memoryCacheMaxKB' => '0512']));
        $this->assertSame([], $errors);
        $this->assertSame('http://192.168.1.1:8090/mf/', $s['ourUrl']);  // a base address ends in a slash
        $this->assertSame('500', $s['maxCacheMegs']);
        $this->assertSame('0', $s['anonProxy']);
        $this->assertNull($s['pid_file']);
        $this->assertSame('3128', $s['port']);
        $this->assertSame(['1', '64', '512'], [$s['workers'], $s['memoryCacheMegs'], $s['memoryCacheMaxKB']]);
        $this->assertSame(['auto', '8'], array_map(fn($w) => mf_settings_from_form(self::form(['workers' => $w]))[0]['workers'],
            [' auto ', '008']));
    }

    // Every setting the proxy reads is on the form, of the kind the proxy reads.
    public function testFormOffersEverySettingTheProxyReads(): void
    {
        $source = file_get_contents(__DIR__ . '/../../../src/access/config.cpp');
        $this->assertSame(2, preg_match_all('/^const (Integer|Text)Key k\w+\[\] = \{\n(.*?)^\};/ms', $source,
            $tables, PREG_SET_ORDER));
        foreach ($tables as [, $kind, $body]) {
            preg_match_all('/^\s*\{"(\w+)",/m', $body, $keys);
            $this->assertNotEmpty($keys[1]);
            foreach ($keys[1] as $key) {
                $this->assertArrayHasKey($key, MF_SETTING_INFO);
                $this->assertSame($kind === 'Integer' ? 'int' : 'text', MF_SETTINGS[$key][0] ?? null, $key);
            }
        }
    }

    public static function proxyAgreementCases(): array
    {
        $many = fn(int $n) => implode(', ', array_map(fn($i) => "10.0.$i.0/24", range(1, $n)));
        return [
            // What the form takes, the proxy's own check takes without a word.
            'IPv4 listen address' => ['listenAddress', '192.168.1.1', null],
            'IPv6 listen address' => ['listenAddress', '::1', null],
            'balancers of both families' => ['proxyProtocolFrom', ' 192.168.1.10,10.0.0.0/24 , fd00::/8,2001:db8::7',
                null],
            'most balancer entries' => ['proxyProtocolFrom', $many(MF_MAX_LIST_ADDRESSES), null],
            'loopback of both families' => ['loopbackTargets', '127.0.0.2, 127.0.1.0/24, ::1', null],
            'all of 127/8' => ['loopbackTargets', '127.0.0.0/8', null],
            'IPv4-mapped loopback' => ['loopbackTargets', '::ffff:127.0.0.2', null],
            'no connection cap' => ['maxConnectionsPerAddress', '0', null],
            'largest connection cap' => ['maxConnectionsPerAddress', (string)MF_MAX_INT, null],
            'one login command' => ['maxLoginCommands', '1', null],
            'SOCKS BIND on' => ['socksBind', '1', null],
            // What the form refuses, the proxy reports where it checks at all.
            'listen address with a port' => ['listenAddress', '192.168.1.1:8080', 'Not an address: listenAddress'],
            'listen address in brackets' => ['listenAddress', '[::1]', 'Not an address: listenAddress'],
            'listen range' => ['listenAddress', '10.0.0.0/8', 'Not an address: listenAddress'],
            'listen host name' => ['listenAddress', 'localhost', 'Not an address: listenAddress'],
            'one balancer entry too many' => ['proxyProtocolFrom', $many(MF_MAX_LIST_ADDRESSES + 1),
                'Too many proxyProtocolFrom entries'],
            'dotted mask' => ['proxyProtocolFrom', '10.0.0.0/255.255.255.0', 'Bad proxyProtocolFrom entry'],
            'bits below the prefix' => ['proxyProtocolFrom', '10.0.0.1/24', 'Bad proxyProtocolFrom entry'],
            'IPv4 prefix over 32' => ['proxyProtocolFrom', '10.0.0.0/33', 'Bad proxyProtocolFrom entry'],
            'IPv6 prefix over 128' => ['proxyProtocolFrom', 'fd00::/129', 'Bad proxyProtocolFrom entry'],
            'prefix without digits' => ['proxyProtocolFrom', '10.0.0.1/', 'Bad proxyProtocolFrom entry'],
            'balancer by name' => ['proxyProtocolFrom', '10.0.0.1, lb.example', 'Bad proxyProtocolFrom entry'],
            'range wider than 127/8' => ['loopbackTargets', '126.0.0.0/7', 'Bad loopbackTargets entry'],
            'private address as loopback' => ['loopbackTargets', '127.0.0.2, 10.0.0.2', 'Bad loopbackTargets entry'],
            'IPv6 range round ::1' => ['loopbackTargets', '::/127', 'Bad loopbackTargets entry'],
            'other IPv6 address' => ['loopbackTargets', 'fe80::1', 'Bad loopbackTargets entry'],
            'connection cap in words' => ['maxConnectionsPerAddress', 'ten', 'Not a number: maxConnectionsPerAddress'],
            'login commands in words' => ['maxLoginCommands', 'many', 'Not a number: maxLoginCommands'],
            // The proxy takes these without a word, but not as they read.
            'negative connection cap' => ['maxConnectionsPerAddress', '-1', ''],
            'connection cap past 32 bits' => ['maxConnectionsPerAddress', '2147483648', ''],
            'no login commands' => ['maxLoginCommands', '0', ''],
        ];
    }

    /**
     * @dataProvider proxyAgreementCases
     * $proxySays: null when the form takes the value, else the start of the
     * proxy's report on it ('': the proxy has no check of its own).
     */
    public function testFormAndProxyAgree(string $key, string $value, ?string $proxySays): void
    {
        [$settings, $errors] = mf_settings_from_form(self::form([$key => $value]));
        $this->assertSame($proxySays === null ? [] : [$key], array_keys($errors));
        if ($proxySays === null) {
            $this->assertSame(trim($value), $settings[$key]);
        } elseif ($proxySays === '') {
            return;
        }
        if (!is_file(mf_binary())) {
            $this->markTestSkipped('the proxy is not built');
        }
        // What the page writes, or the refused value written by hand.
        [$text, $why] = mf_config_build($proxySays === null ? $settings : [$key => $value], [], []);
        $this->assertNull($why);
        $this->assertSame($proxySays === null ? $settings[$key] : $value,
            mf_config_parse($text)['settings'][$key]);
        $messages = mf_test_config($text);
        if ($proxySays === null) {
            $this->assertSame([], $messages);
        } else {
            $this->assertCount(1, $messages);
            $this->assertStringStartsWith($proxySays, $messages[0]);
        }
    }

    public static function ruleCases(): array
    {
        return [
            'host block' => [['Host', 'is', 'ads.example'], 'Block', 'No ads', true],
            'address range' => [['User IP', 'is', '10.0.0.0/8'], 'Allow', '', true],
            'dotted mask' => [['Dest IP', 'is not', '10.1.0.0/255.255.0.0'], 'Allow', '', true],
            'bad address' => [['User IP', 'is', '10.0.0.300'], 'Allow', '', false],
            'bad prefix' => [['User IP', 'is', '10.0.0.0/33'], 'Allow', '', false],
            'IPv6 range' => [['User IP', 'is not', 'fc00::/7'], 'Allow', '', true],
            'IPv6 address' => [['Dest IP', 'is', '2001:db8::1'], 'Allow', '', true],
            'IPv6 prefix too long' => [['User IP', 'is', '2001:db8::/129'], 'Allow', '', false],
            'IPv6 with a dotted mask' => [['User IP', 'is', '2001:db8::/255.0.0.0'], 'Allow', '', false],
            'night window' => [['Time', 'is', '22-6'], 'No cache', '', true],
            'bad hour' => [['Time', 'is', '25:00'], 'Block', '', false],
            'weekday by name' => [['Day of Week', 'is not', 'Saturday'], 'Block', '', true],
            'unknown weekday' => [['Day of Week', 'is', 'Funday'], 'Block', '', false],
            'port range' => [['Port', 'is', '8000 - 9000'], 'Block', '', true],
            'port list' => [['Port', 'is', '80,443'], 'Block', '', false],
            'highest port' => [['Port', 'is', '65535'], 'Block', '', false],
            'label without a name' => [['Host', 'is', 'h'], 'Label', ' ', false],
            'redirect without target' => [['Host', 'is', 'h'], 'Url Redirect', 'elsewhere', false],
            'login with allow' => [['User Auth', 'is not', '/bin/check %s %s'], 'Allow', '', false],
            'login with block' => [['User Auth', 'is not', '/bin/check %s %s'], 'Block', 'Log in', true],
            'misspelled action' => [['Host', 'is', 'h'], 'block', '', false],
            'misspelled type' => [['host', 'is', 'h'], 'Block', '', false],
        ];
    }

    /** @dataProvider ruleCases */
    public function testRulesAreChecked(array $cond, string $action, string $argument, bool $ok): void
    {
        [$rule, $errors] = mf_rule_from_form(['type' => [$cond[0], ''], 'oper' => [$cond[1], 'is'],
            'value' => [$cond[2], 'ignored'], 'action' => $action, 'argument' => $argument]);
        $this->assertSame($ok, $errors === [], implode(' ', $errors));
        if ($ok) {
            $this->assertSame([$cond], $rule['conditions']);  // the empty second row is left out
        }
    }

    public function testAndChainsAreGrouped(): void
    {
        $r = fn($a) => ['conditions' => [['Host', 'is', 'h']], 'action' => $a, 'argument' => ''];
        $this->assertSame([[0, 1, 2], [3], [4]],
            mf_rule_groups([$r('And..'), $r('And'), $r('Block'), $r('Allow'), $r('And..')]));
    }
}
