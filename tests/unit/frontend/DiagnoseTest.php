<?php
use PHPUnit\Framework\TestCase;

final class DiagnoseTest extends TestCase
{
    public static function rangeCases(): array
    {
        return [
            'loopback' => ['127.9.9.9', true],
            'ten' => ['10.200.1.1', true],
            'inside 172.16/12' => ['172.31.255.255', true],
            'past 172.16/12' => ['172.32.0.1', false],
            'link local' => ['169.254.3.4', true],
            'public' => ['8.8.8.8', false],
            'just past 192.168/16' => ['192.169.0.1', false],
            'IPv6 loopback' => ['::1', true],
            'IPv6 unique local' => ['fd12::1', true],
            'IPv6 public' => ['2001:db8::1', false],
            'not an address' => ['10.0.0', false],
        ];
    }

    /** @dataProvider rangeCases */
    public function testClientsOfTheProxyAreLoopbackAndThePrivateRanges(string $client, bool $allowed): void
    {
        $this->assertSame($allowed, mf_ip_in_any($client, MF_PRIVATE_CLIENTS));
    }

    public static function targetCases(): array
    {
        $own = ['127.0.0.1', '192.168.7.5'];
        return [
            '127.0.0.1 even when opened' => ['127.0.0.1', '127.0.0.0/8', $own, true],
            '0.0.0.0/8' => ['0.1.2.3', '127.0.0.0/8', $own, true],
            'loopback without loopbackTargets' => ['127.0.0.2', null, $own, true],
            'loopback outside loopbackTargets' => ['127.0.1.2', '127.0.0.2, 127.0.2.0/24', $own, true],
            'loopback inside loopbackTargets' => ['127.0.2.9', '127.0.0.2, 127.0.2.0/24', $own, false],
            'an own address' => ['192.168.7.5', null, $own, true],
            'a neighbour' => ['192.168.7.6', null, $own, false],
            'the IPv6 unspecified address' => ['::', '127.0.0.0/8, ::1', $own, true],
            'IPv6 loopback without loopbackTargets' => ['::1', '127.0.0.0/8', $own, true],
            'IPv6 loopback opened' => ['::1', '127.0.0.0/8, ::1', $own, false],
            'an IPv6 neighbour' => ['2001:db8::9', null, $own, false],
        ];
    }

    /** @dataProvider targetCases */
    public function testTargetsTheProxyRefusesAreRefused(string $address, ?string $open, array $own, bool $refused): void
    {
        $this->assertSame($refused, mf_target_refusal($address, $open, $own) !== null);
    }

    public function testTenProbesAMinutePerAddress(): void
    {
        $file = tempnam(sys_get_temp_dir(), 'probes');
        $now = 1000000;
        for ($i = 0; $i < 10; $i++) {
            $this->assertTrue(mf_probe_allowed($file, '10.0.0.1', $now + $i), "probe $i");
        }
        $this->assertFalse(mf_probe_allowed($file, '10.0.0.1', $now + 30));
        $this->assertTrue(mf_probe_allowed($file, '10.0.0.2', $now + 30));  // another address has its own count
        $this->assertFalse(mf_probe_allowed($file, '10.0.0.1', $now + 59));
        $this->assertTrue(mf_probe_allowed($file, '10.0.0.1', $now + 60));  // the first probe has left the minute
        unlink($file);
    }
}
