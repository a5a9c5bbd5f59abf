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
