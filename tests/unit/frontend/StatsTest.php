<?php
use PHPUnit\Framework\TestCase;

final class StatsTest extends TestCase
{
    private const REPORT = "Uptime,0,42\nDnsRunning,0,2\nAnon Proxy,0,ok,-3\n"
        . "Total,Total bytes,900\nTotal,Total requests,9\n"
        . "Hour,Total bytes,0,0,0,0,0,0,0,0,0,0,0,0,0,0,900,0,0,0,0,0,0,0,0,0\n"
        . "Hour,Total requests,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9,0,0,0,0,0,0,0,0,0\n"
        . "Day of Week,Total bytes,0,0,900,0,0,0,0\nDay of Week,Total requests,0,0,9,0,0,0,0\n"
        . "Total,Non Web bytes,5\nTotal,Non Web requests,1\n"
        . "connection,0,connected,10.0.0.2:5000,100,-1,1500,20,1,user,http://a.example/x,y\n"
        . "connection,1,,1.2.3.4:80,0,10,3,0,0,web,\n"

        . "Anon Proxy,10.9.8.7:8081,1,6b27d329\n";

    public function testParsesTheReport(): void
    {
        $s = mf_parse_stats(self::REPORT);
        $this->assertSame(42, $s['uptime']);
        $this->assertSame(2, $s['dnsRunning']);
        $this->assertSame(['ok', -3], $s['anon']);
        $this->assertSame(9, $s['records']['Total']['Total'][1][0]);
        $this->assertSame(900, $s['records']['Total']['Hour'][0][14]);
        $this->assertCount(24, $s['records']['Total']['Hour'][1]);
        $this->assertSame(9, $s['records']['Total']['Day of Week'][1][2]);
        $this->assertSame(1, $s['records']['Non Web']['Total'][1][0]);
        $this->assertSame('http://a.example/x,y', $s['connections'][0]['url']);
        $this->assertSame(-1, $s['connections'][0]['length']);
        $this->assertSame('', $s['connections'][1]['state']);
        $this->assertSame(['address' => '10.9.8.7', 'port' => 8081, 'fails' => 1, 'registered' => 0x6b27d329],
            $s['peers'][0]);
    }

    public function testIpv6AddressesLoseOnlyTheirBrackets(): void
    {
        $s = mf_parse_stats("connection,2,connected,[2001:db8::7]:41000,0,-1,1,0,0,user,\n"
            . "connection,3,connected,10.0.0.2:5000,0,-1,1,0,0,user,\n");
        $this->assertSame(['2001:db8::7', 41000], [$s['connections'][0]['address'], $s['connections'][0]['port']]);
        $this->assertSame(['10.0.0.2', 5000], [$s['connections'][1]['address'], $s['connections'][1]['port']]);
    }

    public function testMetricsCarryTheSameNumbers(): void
    {
        $text = mf_metrics_text(mf_parse_stats(self::REPORT));
        $this->assertStringContainsString("marrowfen_up 1\n", $text);
        $this->assertStringContainsString("marrowfen_requests_total{record=\"Total\"} 9\n", $text);
        $this->assertStringContainsString("marrowfen_bytes_by_hour_total{record=\"Total\",hour=\"14\"} 900\n", $text);
        $this->assertStringContainsString("marrowfen_requests_by_weekday_total{record=\"Total\",weekday=\"Tue\"} 9\n", $text);
        $this->assertStringContainsString("marrowfen_connections{kind=\"user\"} 1\n", $text);
        $this->assertStringContainsString("marrowfen_peers 1\n", $text);
        // Every sample line is name{labels} value, as scrapers expect.
        foreach (explode("\n", trim($text)) as $line) {
            if ($line[0] !== '#') {
                $this->assertMatchesRegularExpression('/^[a-z_]+(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})? -?\d+$/', $line);
            }
        }
        $this->assertSame("# HELP marrowfen_up Whether the proxy answered its statistics request.\n"
            . "# TYPE marrowfen_up gauge\nmarrowfen_up 0\n", mf_metrics_text(null));
    }
}
