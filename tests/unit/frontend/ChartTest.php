<?php
use PHPUnit\Framework\TestCase;

final class ChartTest extends TestCase
{
    public static function tickCases(): array
    {
        $mb = 1024 * 1024;
        return [
            'nothing yet' => [0, false, ['0', '1']],
            'a few requests' => [3, false, ['0', '1', '2', '3']],
            'steps of two' => [7, false, ['0', '2', '4', '6', '8']],
            'exactly on a tick' => [100, false, ['0', '20', '40', '60', '80', '100']],
            'thousands' => [1820, false, ['0', '500', '1,000', '1,500', '2,000']],
            'bytes' => [900, true, ['0', '200 bytes', '400 bytes', '600 bytes', '800 bytes', '1,000 bytes']],
            'kilobytes' => [5000, true, ['0', '1 kB', '2 kB', '3 kB', '4 kB', '5 kB']],
            'megabytes' => [3.4 * $mb, true, ['0', '1 MB', '2 MB', '3 MB', '4 MB']],
            'half gigabytes' => [1.5 * 1024 * $mb, true, ['0', '0.5 GB', '1 GB', '1.5 GB']],
        ];
    }

    /** @dataProvider tickCases */
    public function testTicksAreRoundAndCoverTheHighest(float $max, bool $bytes, array $labels): void
    {
        [$values, $got, $top] = mf_chart_ticks($max, $bytes);
        $this->assertSame($labels, $got);
        $this->assertGreaterThanOrEqual($max, $top);
        $this->assertCount(count($labels), $values);
    }

    public function testLabelsStandCentredUnderTheirBarsAndBarsStayOnTheAxis(): void
    {
        $values = array_map(fn($h) => $h * 1000 + 7, range(0, 23));
        $svg = simplexml_load_string(mf_bar_chart('c', 'Bytes by hour', array_map('strval', range(0, 23)), $values,
            5, [], true));
        $bars = [];
        foreach ($svg->rect as $r) {
            $bars[(string)$r['data-label']] = $r;
        }
        $labels = 0;
        foreach ($svg->text as $t) {
            if ((string)$t['class'] !== 'label') {
                continue;
            }
            $bar = $bars[(string)$t];
            $this->assertSame('middle', (string)$t['text-anchor']);
            $this->assertEqualsWithDelta((float)$bar['x'] + (float)$bar['width'] / 2, (float)$t['x'], 0.01);
            $labels++;
        }
        $this->assertSame(8, $labels);  // every third hour
        $ticks = array_map('strval', $svg->xpath('//*[@class="tick"]'));
        $this->assertSame(['0', '5 kB', '10 kB', '15 kB', '20 kB', '25 kB'], $ticks);
        $topTick = min(array_map(fn($l) => (float)$l['y1'], $svg->xpath('//*[@class="grid"]')));
        foreach ($bars as $bar) {
            $this->assertGreaterThanOrEqual($topTick, (float)$bar['y']);
        }
        $this->assertStringContainsString('(highest 22.5 kB)', (string)$svg->text[0]);
    }
}
