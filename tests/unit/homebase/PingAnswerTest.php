<?php
// What counts as a member's answer to its ping-back.

declare(strict_types=1);

use PHPUnit\Framework\TestCase;

require_once __DIR__ . '/../../../homebase/lib/pingback.php';

final class PingAnswerTest extends TestCase
{
    /** @dataProvider answers */
    public function testPingAnswers(string $answer, bool $holdsTheKey): void
    {
        $this->assertSame($holdsTheKey, pingAnswered($answer));
    }

    public static function answers(): array
    {
        return [
            'the member holds the key' => ["HTTP/1.0 200 Ok\n\npinged\n", true],
            'with carriage returns' => ["HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npinged\n", true],
            'the member refuses the key' => ["HTTP/1.0 500 not anon\n\npinged\n", false],
            'another page with status 200' => ["HTTP/1.0 200 Ok\n\n<html>pinged</html>\n", false],
            'status 2000' => ["HTTP/1.0 2000 Ok\n\npinged\n", false],
            'cut off before the body' => ["HTTP/1.0 200 Ok\n", false],
            'no HTTP at all' => ["pinged\n", false],
            'nothing' => ['', false],
        ];
    }
}
