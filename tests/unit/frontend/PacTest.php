<?php
use PHPUnit\Framework\TestCase;

final class PacTest extends TestCase
{
    public static function hostCases(): array
    {
        return [
            'name with port' => [['HTTP_HOST' => 'Proxy.LAN:8090'], 'proxy.lan'],
            'address' => [['HTTP_HOST' => '192.168.1.1'], '192.168.1.1'],
            'IPv6 literal' => [['HTTP_HOST' => '[FD00::1]:8090'], '[fd00::1]'],
            'script in the header' => [['HTTP_HOST' => 'x";alert(1);"', 'SERVER_ADDR' => '10.0.0.5'], '10.0.0.5'],
            'script in brackets' => [['HTTP_HOST' => '[::1]";alert(1);"', 'SERVER_ADDR' => '10.0.0.5'], '10.0.0.5'],
            'brackets around no address' => [['HTTP_HOST' => '[fd00::1::2]', 'SERVER_ADDR' => '::1'], '[::1]'],
            'no host, reached over IPv6' => [['SERVER_ADDR' => '2001:DB8::5'], '[2001:db8::5]'],
            'no host, IPv4 on a dual-stack listener' => [['SERVER_ADDR' => '::ffff:192.168.1.1'], '192.168.1.1'],
            'zone in the address' => [['SERVER_ADDR' => 'fe80::1%eth0'], '127.0.0.1'],
            'nothing usable' => [['HTTP_HOST' => ''], '127.0.0.1'],
        ];
    }

    /** @dataProvider hostCases */
    public function testProxyHostComesFromTheRequestWhenItIsSafe(array $server, string $host): void
    {
        $this->assertSame($host, mf_pac_proxy_host($server));
    }

    public function testAnIpv6ProxyIsNamedInBrackets(): void
    {
        $pac = mf_pac_text(mf_pac_proxy_host(['SERVER_ADDR' => '::1']), 8080);
        $this->assertStringContainsString('return "PROXY [::1]:8080";', $pac);
    }

    public static function fallbackCases(): array
    {
        // Off by default: with the proxy down nothing may leave outside it.
        return [
            'default' => [null, 'return "PROXY proxy.lan:3128";'],
            'off' => [false, 'return "PROXY proxy.lan:3128";'],
            'on' => [true, 'return "PROXY proxy.lan:3128; DIRECT";'],
        ];
    }

    /** @dataProvider fallbackCases */
    public function testSendsAllButLoopbackToTheProxy(?bool $fallback, string $answer): void
    {
        $pac = $fallback === null ? mf_pac_text('proxy.lan', 3128) : mf_pac_text('proxy.lan', 3128, $fallback);
        $this->assertStringContainsString($answer, $pac);
        $this->assertSame(1, substr_count($pac, 'PROXY '));
        $this->assertStringContainsString('host == "localhost"', $pac);
        $this->assertStringContainsString('/^127\.[0-9]+\.[0-9]+\.[0-9]+$/', $pac);
    }

    public static function proxyListCases(): array
    {
        return [
            'empty' => ['', []],
            'one' => ['10.0.0.2:8080', ['10.0.0.2:8080']],
            'commas and blanks' => [" Proxy-A.lan:3128,10.0.0.3:8080  [fd00::3]:8080\n",
                ['proxy-a.lan:3128', '10.0.0.3:8080', '[fd00::3]:8080']],
            'no port' => ['10.0.0.2', null],
            'port 0' => ['10.0.0.2:0', null],
            'port too large' => ['10.0.0.2:65536', null],
            'script' => ['a:1";alert(1);"', null],
            'one bad among good' => ['10.0.0.2:80, x y:80', null],
        ];
    }

    /** @dataProvider proxyListCases */
    public function testProxyListTakesOnlyHostsAndPorts(string $value, ?array $list): void
    {
        $this->assertSame($list, mf_pac_proxy_list($value));
    }

    public function testSeveralProxiesAreAllListedAfterTheChosenOne(): void
    {
        $pac = mf_pac_text('proxy.lan', 3128, true, ['10.0.0.2:80', '10.0.0.3:80']);
        $this->assertStringContainsString('var proxies = ["PROXY 10.0.0.2:80","PROXY 10.0.0.3:80"];', $pac);
        $this->assertStringContainsString('.join("; ") + "; DIRECT";', $pac);
        $this->assertStringNotContainsString('proxy.lan', $pac);
        // One entry needs no hash.
        $this->assertStringContainsString('return "PROXY 10.0.0.2:80";', mf_pac_text('proxy.lan', 3128, false, ['10.0.0.2:80']));
    }
}
