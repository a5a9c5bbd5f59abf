<?php
// The answer a member reads back, byte for byte, and the checks on what a
// member sends.

declare(strict_types=1);

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/../../../homebase/lib/answer.php';

final class AnswerTest extends TestCase
{
    public function testAnswerBytesMatchTheHandComputedFixture(): void
    {
        $members = [
            ['addr' => '198.51.100.1', 'port' => 8081, 'key' => 0x0badf00d, 'registered' => 0x65a1b2c0],
            ['addr' => '203.0.113.9', 'port' => 443, 'key' => 0x7fffffff, 'registered' => 0x65a1b2c3],
        ];
        $expected =
            '0000000c'                                  // header block length
            . '65a1b2c3' . 'c0000207' . '00000002'      // time, caller 192.0.2.7, entry count
            . 'c6336401' . '1f91' . '00' . '00' . '0badf00d' . '65a1b2c0'
            . 'cb007109' . '01bb' . '00' . '00' . '7fffffff' . '65a1b2c3';
        $this->assertSame($expected, bin2hex(encodeAnswer(0x65a1b2c3, '192.0.2.7', $members)));
    }

    public function testAnEntryIsSixteenBytesWithTheHighPortAndKeyBitsIntact(): void
    {
        $this->assertSame('ffffffff' . 'ffff' . '0000' . 'fedcba98' . '80000001',
            bin2hex(encodePeerEntry('255.255.255.255', 65535, 0xfedcba98, 0x80000001)));
    }

    public function testAnAnswerWithoutMembersIsTheHeaderAlone(): void
    {
        $this->assertSame('0000000c' . '00000001' . '7f000001' . '00000000',
            bin2hex(encodeAnswer(1, '127.0.0.1', [])));
    }

    /** @dataProvider registrationQueries */
    public function testRegistrationQueries(array $query, array|string $expected): void
    {
        $parsed = parseRegistration($query);
        if (is_string($expected)) {
            $this->assertIsString($parsed);
            $this->assertStringContainsString($expected, $parsed);
        } else {
            $this->assertSame($expected, $parsed);
        }
    }

    public static function registrationQueries(): array
    {
        return [
            'as a member sends it' => [['port' => '8081', 'key' => '0badf00d'], ['port' => 8081, 'key' => 0x0badf00d]],
            'upper-case key' => [['port' => '1', 'key' => 'FFFFFFFF'], ['port' => 1, 'key' => 0xffffffff]],
            'highest port' => [['port' => '65535', 'key' => '00000000'], ['port' => 65535, 'key' => 0]],
            'no port' => [['key' => '0badf00d'], 'required'],
            'no key' => [['port' => '8081'], 'required'],
            'port as a list' => [['port' => ['8081'], 'key' => '0badf00d'], 'required'],
            'port 0' => [['port' => '0', 'key' => '0badf00d'], '1 to 65535'],
            'port 65536' => [['port' => '65536', 'key' => '0badf00d'], '1 to 65535'],
            'negative port' => [['port' => '-1', 'key' => '0badf00d'], '1 to 65535'],
            'port with text' => [['port' => '80x', 'key' => '0badf00d'], '1 to 65535'],
            'port with a space' => [['port' => ' 80', 'key' => '0badf00d'], '1 to 65535'],
            'empty port' => [['port' => '', 'key' => '0badf00d'], '1 to 65535'],
            'seven digits' => [['port' => '8081', 'key' => '0badf00'], 'eight hexadecimal'],
            'nine digits' => [['port' => '8081', 'key' => '0badf00d0'], 'eight hexadecimal'],
            'not hexadecimal' => [['port' => '8081', 'key' => '0badf00g'], 'eight hexadecimal'],
            'with 0x' => [['port' => '8081', 'key' => '0x0badf0'], 'eight hexadecimal'],
            'trailing newline' => [['port' => '8081', 'key' => "0badf00d\n"], 'eight hexadecimal'],
        ];
    }

    /** @dataProvider callers */
    public function testCallerAddresses(string $remote, ?string $expected): void
    {
        $this->assertSame($expected, callerIpv4($remote));
    }

    public static function callers(): array
    {
        return [
            'IPv4' => ['192.0.2.7', '192.0.2.7'],
            'IPv4 mapped into IPv6' => ['::ffff:192.0.2.7', '192.0.2.7'],
            'IPv6' => ['2001:db8::1', null],
            'empty' => ['', null],
        ];
    }
}
