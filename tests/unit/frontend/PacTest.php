<?php
use PHPUnit\Framework\TestCase;

final class PacTest extends TestCase
{
    public static function hostCases(): array
    {
        return [
            'name with port' => [['HTTP_HOST' => 'Proxy.LAN:8090'], 'proxy.lan'],
            'address' => [['HTTP_HOST' => '192.168.1.1'], '192.168.1.1'],
            'IPv6 literal' => [['HTTP_HOST' => '[fd00::1]:8090'], '[fd00::1]'],
            'script in the header' => [['HTTP_HOST' => 'x";alert(1);"', 'SERVER_ADDR' => '10.0.0.5'], '10.0.0.5'],
            'nothing usable' => [['HTTP_HOST' => ''], '127.0.0.1'],
        ];
    }

    /** @dataProvider hostCases */
    public function testProxyHostComesFromTheRequestWhenItIsSafe(array $server, string $host): void
    {
        $this->assertSame($host, mf_pac_proxy_host($server));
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
}
