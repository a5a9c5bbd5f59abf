<?php
use PHPUnit\Framework\TestCase;

// Broken files are found with their line; clean hand-edited files keep their
// comments and layout through a save.
final class ConfigEditTest extends TestCase
{
    private const HAND = <<<'PHP'
<?php
// site settings, edited by hand
$config = array(
    'port'   => "3129",   // port on the LAN
    /* where the pages come from */
    'ourUrl' => 'http://192.168.1.1:8090/',
    'colour' => 'blue',
    'access' => array(
        // machine of the administrator
        array(array('User IP', 'is', '192.168.1.10'), 'Admin', ''),
        array(array('Host', 'is', 'ads.example'), 'Block', 'No ads'),  // since March
        /* office hours */
        array(array('Time', 'is', '9:00-17:30'), 'And..', ''),
        array(array('Day of Week', 'is not', 'Sat'), 'No cache', ''),
        // end of my rules
    ),
);
PHP;

    // No quote in a comment: the proxy would read it as the start of a string.
    private const COMMENTS = ['// site settings, edited by hand', '// port on the LAN', '/* where the pages come from */',
        '// machine of the administrator', '// since March', '/* office hours */', '// end of my rules'];

    public static function brokenCases(): array
    {
        $hand = self::HAND;
        $lines = explode("\n", $hand);
        return [
            // Every later quote pairs with the wrong one: the first string over a line end shows where.
            'unclosed quote of ourUrl' => [str_replace("8090/'", '8090/', $hand), 6, 'a quote is never closed'],
            // The ")" of the rule block stands at a smaller indentation than the rule left open.
            'unbalanced array(' => [str_replace("'Admin', ''),", "'Admin', '',", $hand), 10,
                'a parenthesis is never closed'],
            'cut short' => [implode("\n", array_slice($lines, 0, 11)) . "\n", 8, 'a parenthesis is never closed'],
            'cut short in a string' => [substr($hand, 0, strpos($hand, 'No ads') + 3), 11, 'a quote is never closed'],
            'a closing parenthesis too many' => [str_replace("'colour' => 'blue',", "'colour' => 'blue'),", $hand), 17,
                'a parenthesis closes nothing'],
        ];
    }

    /** @dataProvider brokenCases */
    public function testBrokenFilesNameTheLine(string $text, int $line, string $words): void
    {
        $problems = mf_config_parse($text)['problems'];
        $this->assertCount(1, $problems);
        $this->assertStringStartsWith("Line $line: $words", $problems[0]);
        $this->assertSame([null, 'the file does not read cleanly'],
            mf_config_edit($text, mf_config_parse($text), [], mf_config_parse($text)['rules']));
        // The proxy's own reader finds the same line.
        if (!is_file(mf_binary())) {
            $this->markTestSkipped('the proxy is not built');
        }
        $this->assertSame(["config.php line $line: $words; keeping the last good configuration"],
            mf_test_config($text));
    }

    private static function edit(array $settings, array $rules, ?array $origins = null): string
    {
        $config = mf_config_parse(self::HAND);
        [$text, $why] = mf_config_edit(self::HAND, $config, $settings, $rules, $origins);
        if ($text === null) {
            throw new RuntimeException($why);
        }
        return $text;
    }

    private static function rule(string $host): array
    {
        return ['conditions' => [['Host', 'is', $host]], 'action' => 'Block', 'argument' => ''];
    }

    public function testUnchangedSaveLeavesTheFileAsItWas(): void
    {
        $config = mf_config_parse(self::HAND);
        $this->assertSame([], $config['problems']);
        $this->assertSame(self::HAND, self::edit($config['settings'], $config['rules']));
    }

    public function testSettingsAreChangedAddedAndRemovedInPlace(): void
    {
        $config = mf_config_parse(self::HAND);
        $text = self::edit(['port' => '8080', 'ourUrl' => null, 'maxCacheMegs' => '77', 'pacFallbackDirect' => '1'],
            $config['rules']);
        $back = mf_config_parse($text);
        $this->assertSame(['port' => '8080', 'maxCacheMegs' => '77', 'pacFallbackDirect' => '1'], $back['settings']);
        $config = mf_config_parse($text);
        $this->assertStringContainsString("'pacFallbackDirect' => false,",
            mf_config_edit($text, $config, ['pacFallbackDirect' => '0'] + $config['settings'], $config['rules'])[0]);
        $this->assertSame($config['rules'], $back['rules']);
        $this->assertSame(['colour', 'blue'], $back['extra']);
        foreach (self::COMMENTS as $comment) {
            $this->assertStringContainsString($comment, $text);
        }
        $this->assertStringContainsString("    'port'   => '8080',   // port on the LAN\n", $text);
        // New ones go above the rule block; the front end's key is a bare word.
        $this->assertStringContainsString("    'maxCacheMegs' => '77',\n    'pacFallbackDirect' => true,\n    'access' => array(",
            $text);
        $this->assertStringNotContainsString('ourUrl', $text);
        // The rule block is untouched.
        $block = fn($t) => substr($t, strpos($t, "'access'"));
        $this->assertSame($block(self::HAND), $block($text));
    }

    public static function ruleChangeCases(): array
    {
        $r = mf_config_parse(self::HAND)['rules'];
        $new = self::rule('new.example');
        return [
            'added at the end' => [[...$r, $new], [0, 1, 2, 3, null],
                ['// machine of the administrator', '// since March', '/* office hours */', '// end of my rules']],
            'edited keeps its comment' => [[$r[0], $new, $r[2], $r[3]], [0, 1, 2, 3],
                ['// machine of the administrator', '// since March', '/* office hours */', '// end of my rules']],
            'moved up takes its comment along' => [[$r[0], $r[2], $r[1], $r[3]], [0, 2, 1, 3],
                ['// machine of the administrator', '/* office hours */', '// since March', '// end of my rules']],
            'removed leaves its comment to the next' => [[$r[1], $r[2], $r[3]], [1, 2, 3],
                ['// machine of the administrator', '// since March', '/* office hours */', '// end of my rules']],
            'last removed, its comment stays at the end' => [[$r[0], $r[1], $r[2]], [0, 1, 2],
                ['// machine of the administrator', '// since March', '/* office hours */', '// end of my rules']],
        ];
    }

    /** @dataProvider ruleChangeCases */
    public function testRuleChangesKeepEveryComment(array $rules, array $origins, array $order): void
    {
        $config = mf_config_parse(self::HAND);
        $text = self::edit($config['settings'], $rules, $origins);
        $back = mf_config_parse($text);
        $this->assertSame($rules, $back['rules']);
        $this->assertSame($config['settings'], $back['settings']);
        $this->assertSame([], $back['problems']);
        $this->assertTrue(mf_is_php($text));
        $positions = array_map(fn($c) => strpos($text, $c), $order);
        $this->assertNotContains(false, $positions, $text);
        $sorted = $positions;
        sort($sorted);
        $this->assertSame($sorted, $positions, $text);
        // Outside the rule block nothing moved.
        $this->assertStringStartsWith(substr(self::HAND, 0, strpos(self::HAND, "'access'")), $text);
    }

    public function testCommentBesideARuleStaysBesideIt(): void
    {
        $r = mf_config_parse(self::HAND)['rules'];
        $text = self::edit(mf_config_parse(self::HAND)['settings'], [$r[1], $r[0], $r[2], $r[3]], [1, 0, 2, 3]);
        $this->assertMatchesRegularExpression("~'No ads',\n        \\), // since March\n~", $text);
    }

    public function testFileWithoutRuleBlockGetsOne(): void
    {
        $text = "<?php\n// mine\n\$config = array(\n    'port' => '3128',\n);\n";
        [$out, $why] = mf_config_edit($text, mf_config_parse($text), ['port' => '3128'], [self::rule('a.example')]);
        $this->assertNull($why);
        $this->assertStringContainsString('// mine', $out);
        $this->assertSame([self::rule('a.example')], mf_config_parse($out)['rules']);
    }
}
