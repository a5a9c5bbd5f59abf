<?php
// Registrations against a real SQLite file, with a ping-back stand-in.

declare(strict_types=1);

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/../../../homebase/lib/registration.php';

final class RegistrationTest extends TestCase
{
    private const NOW = 1800000000;

    private string $dir;
    private array $settings;
    /** @var list<array{string,int,int}> */
    private array $pings = [];
    /** addr:port => true or a failure reason */
    private array $pingAnswers = [];

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/homebase-test-' . bin2hex(random_bytes(6));
        mkdir($this->dir);
        $this->settings = [
            'database' => $this->dir . '/members.sqlite',
            'rateLimit' => 6,
            'pingSeconds' => 1.0,
            'busyMs' => 100,
            'statusAllow' => ['127.0.0.1'],
            'clockOffset' => 0,
        ];
        createStore($this->settings['database']);
    }

    protected function tearDown(): void
    {
        foreach (glob($this->dir . '/*') as $file) {
            unlink($file);
        }
        rmdir($this->dir);
    }

    private function register(string $addr, int $port, int $key, int $now = self::NOW, ?array $query = null): array
    {
        $query ??= ['port' => (string)$port, 'key' => sprintf('%08x', $key)];
        return handleRegistration($this->settings, $query, $addr, $now, function (string $a, int $p, int $k) {
            $this->pings[] = [$a, $p, $k];
            return $this->pingAnswers["$a:$p"] ?? true;
        });
    }

    // [addr, port, key, time] of each entry in an answer, after checking its header.
    private function entries(array $reply, string $caller, int $now = self::NOW): array
    {
        $this->assertSame(200, $reply['status'], $reply['body']);
        $this->assertNull($reply['log']);
        $body = $reply['body'];
        $head = unpack('Nlength/Ntime', $body);
        $this->assertSame(12, $head['length']);
        $this->assertSame($now, $head['time']);
        $this->assertSame($caller, inet_ntop(substr($body, 8, 4)));
        $this->assertSame(0, (strlen($body) - 16) % 16);
        $entries = [];
        foreach (str_split(substr($body, 16), 16) as $e) {
            $f = unpack('nport/Cfails/Cunused/Nkey/Ntime', substr($e, 4));
            $this->assertSame(0, $f['fails']);
            $entries[] = [inet_ntop(substr($e, 0, 4)), $f['port'], $f['key'], $f['time']];
        }
        return $entries;
    }

    public function testMembersAreListedOldestFirstAndANewerRegistrationReplacesTheOlder(): void
    {
        $this->entries($this->register('192.0.2.1', 8081, 0x11111111, self::NOW - 20), '192.0.2.1', self::NOW - 20);
        $this->register('192.0.2.2', 8081, 0x22222222, self::NOW - 10);
        $entries = $this->entries($this->register('192.0.2.1', 8081, 0x33333333), '192.0.2.1');
        $this->assertSame([
            ['192.0.2.2', 8081, 0x22222222, self::NOW - 10],
            ['192.0.2.1', 8081, 0x33333333, self::NOW],
        ], $entries);
    }

    public function testOnlyANewAddressPortOrKeyIsPingedBack(): void
    {
        $this->register('192.0.2.1', 8081, 0x11111111, self::NOW - 60);
        $this->register('192.0.2.1', 8081, 0x11111111, self::NOW - 30);
        $this->register('192.0.2.1', 8082, 0x11111111, self::NOW - 20);
        $this->register('192.0.2.1', 8081, 0x44444444);
        $this->assertSame([
            ['192.0.2.1', 8081, 0x11111111],
            ['192.0.2.1', 8082, 0x11111111],
            ['192.0.2.1', 8081, 0x44444444],
        ], $this->pings);
    }

    public function testAMemberThatDoesNotAnswerItsPingBackIsNeverListed(): void
    {
        $this->register('192.0.2.1', 8081, 0x11111111);
        $this->pingAnswers['192.0.2.9:9000'] = 'TLS handshake timed out';
        $reply = $this->register('192.0.2.9', 9000, 0x99999999);
        $this->assertSame(502, $reply['status']);
        $this->assertStringContainsString('192.0.2.9:9000', $reply['log']);
        $this->assertStringContainsString('TLS handshake timed out', $reply['log']);
        $this->assertSame([['192.0.2.1', 8081, 0x11111111, self::NOW]],
            $this->entries($this->register('192.0.2.1', 8081, 0x11111111), '192.0.2.1'));
    }

    public function testAMemberDropsOutOnceItsRegistrationIsOlderThanMembersAccept(): void
    {
        $limit = 3 * 360 + 30;
        $this->register('192.0.2.1', 8081, 0x11111111, self::NOW - $limit);
        $this->register('192.0.2.2', 8081, 0x22222222, self::NOW - $limit - 1);
        $entries = $this->entries($this->register('192.0.2.3', 8081, 0x33333333), '192.0.2.3');
        $this->assertSame(['192.0.2.1', '192.0.2.3'], array_column($entries, 0));
        $db = openStore($this->settings['database'], 100);
        $this->assertNull(findMember($db, '192.0.2.2', 8081), 'stale members are removed, not just hidden');
        $db->close();
    }

    public function testAnAnswerHoldsTheSixteenNewestMembers(): void
    {
        for ($i = 1; $i <= 20; $i++) {
            $this->register("192.0.2.$i", 8081, $i, self::NOW - 100 + $i);
        }
        $entries = $this->entries($this->register('192.0.2.1', 8081, 1), '192.0.2.1');
        $this->assertCount(16, $entries);
        $this->assertSame('192.0.2.6', $entries[0][0]);
        $this->assertSame(['192.0.2.20', 8081, 20, self::NOW - 80], $entries[14]);
        $this->assertSame(['192.0.2.1', 8081, 1, self::NOW], $entries[15]);
    }

    public function testTooManyRegistrationsFromOneAddressAreRefusedForAMinute(): void
    {
        for ($i = 0; $i < 6; $i++) {
            $this->assertSame(200, $this->register('192.0.2.1', 8081, 0x11111111, self::NOW + $i)['status']);
        }
        $reply = $this->register('192.0.2.1', 8081, 0x11111111, self::NOW + 6);
        $this->assertSame(429, $reply['status']);
        $this->assertStringContainsString('192.0.2.1', $reply['log']);
        $this->assertSame(200, $this->register('192.0.2.2', 8081, 0x22222222, self::NOW + 6)['status'],
            'another address is not held up');
        $this->assertSame(200, $this->register('192.0.2.1', 8081, 0x11111111, self::NOW + 61)['status']);
    }

    public function testMalformedQueriesAreRefusedAndNotStored(): void
    {
        $reply = $this->register('192.0.2.1', 0, 0, self::NOW, ['port' => '0', 'key' => '11111111']);
        $this->assertSame(400, $reply['status']);
        $this->assertStringContainsString('1 to 65535', $reply['log']);
        $this->assertSame(400, $this->register('192.0.2.1', 0, 0, self::NOW, [])['status']);
        $this->assertSame(400, $this->register('2001:db8::1', 8081, 0x11111111)['status']);
        $this->assertSame([], $this->pings);
        $db = openStore($this->settings['database'], 100);
        $this->assertSame([], listMembers($db, self::NOW, 16));
        $db->close();
    }

    public function testAMissingOrUnsetDatabaseIsAnErrorStatus(): void
    {
        $this->settings['database'] = $this->dir . '/absent.sqlite';
        $reply = $this->register('192.0.2.1', 8081, 0x11111111);
        $this->assertSame(503, $reply['status']);
        $this->assertStringContainsString('database missing', $reply['log']);
        $this->assertFileDoesNotExist($this->settings['database']);

        touch($this->dir . '/empty.sqlite');
        $this->settings['database'] = $this->dir . '/empty.sqlite';
        $this->assertStringContainsString('not set up', $this->register('192.0.2.1', 8081, 0x11111111)['log']);
    }

    public function testALockedDatabaseIsAnErrorStatusAndLeavesNothingHalfDone(): void
    {
        $this->register('192.0.2.1', 8081, 0x11111111, self::NOW - 10);
        $holder = new SQLite3($this->settings['database']);
        $holder->exec('BEGIN EXCLUSIVE');
        $reply = $this->register('192.0.2.2', 8081, 0x22222222);
        $this->assertSame(503, $reply['status']);
        $this->assertStringContainsString('locked', $reply['log']);
        $holder->exec('ROLLBACK');
        $holder->close();
        $this->assertSame(['192.0.2.1', '192.0.2.2'],
            array_column($this->entries($this->register('192.0.2.2', 8081, 0x22222222), '192.0.2.2'), 0));
    }
}
