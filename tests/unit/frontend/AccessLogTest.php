<?php
use PHPUnit\Framework\TestCase;

final class AccessLogTest extends TestCase
{
    public static function lineCases(): array
    {
        return [
            'plain GET' => ["6b27d329\tnone\t127.0.0.1:60042\t\t1234\t0.045\t200\tGET\t93.184.216.34\thttp://example.com/a",
                ['time' => 0x6b27d329, 'cache' => 'none', 'client' => '127.0.0.1', 'clientPort' => 60042, 'user' => '',
                    'bytes' => 1234, 'incomplete' => false, 'duration' => 0.045, 'status' => 200, 'method' => 'GET',
                    'host' => 'example.com', 'fromPeer' => false, 'viaPeer' => false]],
            'incomplete body, user, cache word' => ["1\tread\t10.0.0.5:1\tanna\t600incomplete\t1.500\t200\tGET\t1.2.3.4\thttp://h.example:8080/x",
                ['bytes' => 600, 'incomplete' => true, 'user' => 'anna', 'cache' => 'read', 'duration' => 1.5,
                    'host' => 'h.example']],
            'from and via a peer' => ["ff\tnone\tproxy:10.1.1.1:999\t\t0\t0.001\t0\tGET\tproxy:10.2.2.2:8081\thttp://x.example/",
                ['fromPeer' => true, 'client' => '10.1.1.1', 'viaPeer' => true, 'destination' => '10.2.2.2:8081']],
            'CONNECT' => ["a\tnone\t127.0.0.1:5\t\t0\t0.010\t0\tCONNECT\t0.0.0.0\tconnect://Mail.Example:443",
                ['host' => 'mail.example', 'method' => 'CONNECT']],
            'IPv6 client and origin' => ["b\tnone\t[2001:db8::7]:41000\t\t5\t0.002\t200\tGET\t::1\thttp://[::1]:8080/x",
                ['client' => '2001:db8::7', 'clientPort' => 41000, 'host' => '[::1]']],
            'tab inside the URL' => ["a\tnone\t127.0.0.1:5\t\t0\t0.010\t200\tGET\t1.1.1.1\thttp://t.example/a\tb",
                ['url' => "http://t.example/a\tb"]],
        ];
    }

    /** @dataProvider lineCases */
    public function testParsesTheFields(string $line, array $expected): void
    {
        $record = mf_parse_access_line($line . "\n");
        $this->assertNotNull($record);
        foreach ($expected as $key => $value) {
            $this->assertSame($value, $record[$key], $key);
        }
    }

    public function testRefusesWhatIsNotALogLine(): void
    {
        foreach (['', 'garbage', "zz\tnone\t1:1\t\t1\t0\t200\tGET\t1\thttp://x/", "1\tnone\t1:1\t\tmany\t0\t200\tGET\t1\tu"] as $line) {
            $this->assertNull(mf_parse_access_line($line), $line);
        }
    }

    private string $dir;

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/mf-log-' . bin2hex(random_bytes(4));
        mkdir($this->dir);
    }

    protected function tearDown(): void
    {
        mf_remove_tree($this->dir);
    }

    private function line(int $time, string $host, int $status): string
    {
        return sprintf("%x\tnone\t127.0.0.1:1\t\t10\t0.001\t%d\tGET\t1.1.1.1\thttp://%s/\n", $time, $status, $host);
    }

    public function testPagesNewestFirstWithFilters(): void
    {
        $text = '';
        for ($i = 0; $i < 30; $i++) {
            $text .= $this->line(1000 + $i, $i % 3 === 0 ? 'ads.example' : "www$i.site.example", $i % 2 ? 404 : 200);
        }
        file_put_contents("$this->dir/access.log", $text . "not a line\n");
        [$rows, $total] = mf_access_log_page("$this->dir/access.log", [], 0, 7);
        $this->assertSame(30, $total);
        $this->assertSame(1029, $rows[0]['time']);
        [$rows] = mf_access_log_page("$this->dir/access.log", [], 28, 7);
        $this->assertSame([1001, 1000], array_column($rows, 'time'));
        [$rows, $total] = mf_access_log_page("$this->dir/access.log", ['host' => 'site.example', 'status' => '404'], 0, 100);
        $this->assertSame(10, $total);
        foreach ($rows as $r) {
            $this->assertStringEndsWith('.site.example', $r['host']);
            $this->assertSame(404, $r['status']);
        }
        // The host filter matches whole name parts only.
        $this->assertSame(0, mf_access_log_page("$this->dir/access.log", ['host' => 'e.example'], 0, 5)[1]);
    }

    public function testRotatedCopiesAreFoundAcrossAGap(): void
    {
        foreach (['access.log', 'access.log.0', 'access.log.2'] as $name) {
            file_put_contents("$this->dir/$name", $this->line(1000, 'a', 200));
        }
        $this->assertSame(["$this->dir/access.log", "$this->dir/access.log.0", "$this->dir/access.log.2"],
            mf_access_log_files($this->dir));
    }
}
