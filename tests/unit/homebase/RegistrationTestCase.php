<?php
// Registrations against a real database, with a ping-back stand-in. Each
// engine runs every case: SqliteRegistrationTest, PostgresRegistrationTest.

declare(strict_types=1);

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/../../../homebase/lib/registration.php';

abstract class RegistrationTestCase extends TestCase
{
    private const NOW = 1800000000;

    protected string $dir;
    protected array $settings;
    /** @var list<array{string,int,int}> */
    private array $pings = [];
    /** addr:port => true or a failure reason */
    private array $pingAnswers = [];

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/homebase-test-' . bin2hex(random_bytes(6));
        mkdir($this->dir);
        $this->settings = $this->newDatabase() + [
            'rateLimit' => 6,
            'pingSeconds' => 1.0,
            'busyMs' => 100,
            'statusAllow' => ['127.0.0.1'],
            'clockOffset' => 0,
        ];
        createStore($this->settings);
    }

    protected function tearDown(): void
    {
        foreach (glob($this->dir . '/*') as $file) {
            unlink($file);
        }
        rmdir($this->dir);
    }

    // database, databaseUser, databasePassword of a database no test used yet.
    abstract protected function newDatabase(): array;

    // Settings that cannot reach a set-up database, each with the text the
    // log line must hold.
    abstract public static function unusableDatabases(): array;

    // Locks the whole database from another connection until the answered
    // function is called; and the text a registration that meets it logs.
    abstract protected function holdTheDatabase(): array;

    protected function register(string $addr, int $port, int $key, int $now = self::NOW, ?array $query = null): array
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
        $db = openStore($this->settings);
        $this->assertNull(findMember($db, '192.0.2.2', 8081), 'stale members are removed, not just hidden');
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
        $this->assertSame([], listMembers(openStore($this->settings), self::NOW, 16));
    }

    /** @dataProvider unusableDatabases */
    public function testAnUnusableDatabaseIsAnErrorStatus(array $database, string $logged): void
    {
        $this->settings = $database + $this->settings;
        $reply = $this->register('192.0.2.1', 8081, 0x11111111);
        $this->assertSame(503, $reply['status']);
        $this->assertSame("database unavailable\n", $reply['body']);
        $this->assertStringContainsString($logged, $reply['log']);
        foreach (array_filter(['secret', $this->settings['databasePassword']]) as $password) {
            $this->assertStringNotContainsString($password, $reply['log'], 'a password is never logged');
        }
        $this->assertSame([], $this->pings);
    }

    public function testALockedDatabaseIsAnErrorStatusAndLeavesNothingHalfDone(): void
    {
        $this->register('192.0.2.1', 8081, 0x11111111, self::NOW - 10);
        [$release, $logged] = $this->holdTheDatabase();
        $reply = $this->register('192.0.2.2', 8081, 0x22222222);
        $release();
        $this->assertSame(503, $reply['status']);
        $this->assertStringContainsString($logged, $reply['log']);
        $this->assertSame(['192.0.2.1', '192.0.2.2'],
            array_column($this->entries($this->register('192.0.2.2', 8081, 0x22222222), '192.0.2.2'), 0));
    }

    // Registrations from separate processes, as from several web heads: each
    // connects, then all go at once: [status of each, sorted].
    private function registerAtOnce(array $registrations): array
    {
        $child = '
            require $argv[1];
            [$settings, $addr, $port, $key, $now] = json_decode($argv[2], true);
            $db = openStore($settings);
            echo "ready\n";
            fread(STDIN, 1);
            if (!admitAttempt($db, $addr, $now, $settings["rateLimit"])) {
                echo 429;
            } else {
                recordRegistration($db, $addr, $port, $key, $now, true);
                echo 200;
            }';
        $settings = ['busyMs' => 10000] + $this->settings;
        $running = [];
        foreach ($registrations as $i => [$addr, $port, $key]) {
            $args = json_encode([$settings, $addr, $port, $key, self::NOW]);
            $running[$i] = proc_open(['php', '-r', $child, __DIR__ . '/../../../homebase/lib/registration.php', $args],
                [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes[$i]);
            $this->assertSame("ready\n", fgets($pipes[$i][1]));
        }
        foreach ($pipes as [$in]) {
            fwrite($in, 'g');
            fflush($in);
        }
        $statuses = [];
        foreach ($running as $i => $process) {
            $statuses[] = trim((string)stream_get_contents($pipes[$i][1]));
            proc_close($process);
        }
        sort($statuses);
        return $statuses;
    }

    public function testHeadsRegisteringOneMemberAtOnceLeaveOneRow(): void
    {
        $this->settings['rateLimit'] = 100;
        $statuses = $this->registerAtOnce(array_fill(0, 8, ['192.0.2.1', 8081, 0x11111111]));
        $this->assertSame(array_fill(0, 8, '200'), $statuses);
        $db = openStore($this->settings);
        $this->assertSame(1, (int)$db->query('SELECT count(*) FROM members')->fetchColumn());
        $this->assertSame(8, findMember($db, '192.0.2.1', 8081)['registrations']);
        $this->assertSame(8, readTotals($db)['registrations']);
    }

    public function testTheRateLimitHoldsForRegistrationsAtOnce(): void
    {
        $statuses = $this->registerAtOnce(array_map(fn($i) => ['192.0.2.1', 8000 + $i, $i], range(1, 10)));
        $admitted = count(array_filter($statuses, fn($s) => $s === '200'));
        $this->assertSame(6, $admitted, implode("\n", $statuses));
        $this->assertSame(4, readTotals(openStore($this->settings))['refused']);
    }
}
